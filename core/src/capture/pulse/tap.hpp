#pragma once
// The system track: a record stream on the monitor of the server's default
// output. The stream is pinned to that monitor: when the output goes away the
// stream ends (the buffer is marked lost) rather than being moved by the
// server onto some other source, such as the microphone.
//
// Unlike a process tap, a monitor hears everything played into its output,
// this program's own sounds included; the program's only sound, the tone of
// the self-test, therefore plays on an output of its own.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "capture/delivered.hpp"
#include "capture/error.hpp"
#include "capture/pulse/server.hpp"
#include "capture/pulse/stream.hpp"

namespace core::capture::pulse {

struct SystemTap {
  RecordStream stream;
  std::uint32_t rate = 0;
  std::string sink;  // the output whose monitor this is
};

// Fails with os_refused "output_device" when there is no default output or it
// has no monitor, "device_start" when the stream cannot start.
[[nodiscard]]
std::expected<SystemTap, CaptureError> open_system_device(const std::shared_ptr<Server>& server,
                                                          SharedDelivered delivered, Instant deadline);

// The same on the monitor of a named output.
[[nodiscard]]
std::expected<SystemTap, CaptureError> open_monitor_of(const std::shared_ptr<Server>& server, const std::string& sink,
                                                       SharedDelivered delivered, Instant deadline);

}  // namespace core::capture::pulse
