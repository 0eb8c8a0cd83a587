/*
 * Opens the microphone's record stream: it takes the default input's name, looks up that source,
 * refuses a monitor or a 0 Hz format, then opens the stream at the source's own rate.
 */
#include "capture/pulse/mic.hpp"

namespace core::capture::pulse {

std::expected<Mic, CaptureError> open_mic_device(const std::shared_ptr<Server>& server, SharedDelivered delivered,
                                                 Instant deadline) {
  // A snapshot: the stream is opened without a device name, so if the default changes meanwhile,
  // Mic::source still holds the name looked up here.
  const std::string name = server->defaults().source;
  if (name.empty())
    return std::unexpected(
        CaptureError::refused(step::no_input, "the sound server has no default input: this machine has no microphone"));
  auto facts = server->source(name, deadline);
  if (!facts)
    return std::unexpected(CaptureError::refused(step::no_input, "the default input " + name + " cannot be found"));
  if (facts->monitor)
    return std::unexpected(CaptureError::refused(
        step::no_input, "the default input " + name + " is the monitor of an output: this machine has no microphone"));
  // Checked before the rate goes into the stream's spec and Mic::rate.
  if (facts->rate == 0)
    return std::unexpected(CaptureError::refused(
        step::no_input, "the default input " + name + " reports a 0 Hz format: this machine has no microphone"));
  // No device named: the stream follows the default input as it changes.
  StreamSpec spec{"", facts->rate, "Microphone", false, true, step::engine_start};
  auto stream = RecordStream::open(server, spec, std::move(delivered), deadline);
  if (!stream) return std::unexpected(stream.error());
  return Mic{std::move(*stream), facts->rate, name};
}

}  // namespace core::capture::pulse
