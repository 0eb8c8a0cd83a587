/*
 * Sorts sinks into output kinds and reports which kinds other programs are using. playing() joins
 * two server answers: the streams give sink indexes, the sink list turns those into facts, and
 * kind_of() judges each. A lost server or an unanswered question gives an empty list.
 */
#include "capture/pulse/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace core::capture::pulse {

using output::OutputKind;

OutputKind kind_of(const SinkFacts& sink) {
  // Comes before the hardware test, so a bluetooth sink without the hardware flag keeps its kind.
  if (sink.bus == "bluetooth" || sink.api == "bluez") return OutputKind::bluetooth;
  if (!sink.hardware) return OutputKind::other;
  const bool builtin = sink.bus == "pci" || sink.bus == "platform" || sink.form_factor == "internal";
  const bool headphones = sink.port_type == PA_DEVICE_PORT_TYPE_HEADPHONES ||
                          sink.port_type == PA_DEVICE_PORT_TYPE_HEADSET ||
                          sink.port.find("headphone") != std::string::npos ||
                          sink.form_factor == "headphone" || sink.form_factor == "headset";
  // A pci sink on a headphone port gives builtin_headphones; a hardware usb sink with form factor
  // "headset" gives wired_headphones.
  if (headphones) return builtin ? OutputKind::builtin_headphones : OutputKind::wired_headphones;
  return builtin ? OutputKind::builtin_speakers : OutputKind::other;
}

std::vector<OutputKind> Playing::playing() {
  std::vector<OutputKind> kinds;
  if (!server_ || server_->lost()) return kinds;
  // One deadline covers both questions, so they share 250 ms rather than getting that much each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  auto inputs = server_->sink_inputs(deadline);
  if (!inputs) return kinds;
  const auto own = static_cast<std::uint32_t>(::getpid());
  std::vector<std::uint32_t> seen;
  for (const SinkInputFacts& in : *inputs) {
    if (in.corked || (in.pid && *in.pid == own)) continue;
    if (std::find(seen.begin(), seen.end(), in.sink) == seen.end()) seen.push_back(in.sink);
  }
  if (seen.empty()) return kinds;
  auto sinks = server_->sinks(deadline);
  if (!sinks) return kinds;
  for (std::uint32_t index : seen) {
    auto it = std::find_if(sinks->begin(), sinks->end(), [&](const SinkFacts& s) { return s.index == index; });
    // A sink that vanished between the two answers is skipped.
    if (it != sinks->end()) kinds.push_back(kind_of(*it));
  }
  return kinds;
}

}  // namespace core::capture::pulse
