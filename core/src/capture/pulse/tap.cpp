/*
 * Finds the monitor of an output and opens a record stream on it; the default output is just
 * looked up by name and passed to the same path.
 */
#include "capture/pulse/tap.hpp"

namespace core::capture::pulse {

std::expected<SystemTap, CaptureError> open_monitor_of(const std::shared_ptr<Server>& server, const std::string& sink,
                                                       SharedDelivered delivered, Instant deadline) {
  auto facts = server->sink(sink, deadline);
  // None also stands for a lost server or a deadline that passed during the query.
  if (!facts)
    return std::unexpected(CaptureError::refused(step::output_device, "the output " + sink + " cannot be found"));
  if (facts->monitor_source.empty())
    return std::unexpected(CaptureError::refused(step::output_device, "the output " + sink + " has no monitor"));
  // The stream may not be moved, so the monitor flag stays off: being on a monitor is the intent
  // here. The same deadline bounds the query and the start together.
  StreamSpec spec{facts->monitor_source, facts->rate, "System audio", true, false, step::device_start};
  auto stream = RecordStream::open(server, spec, std::move(delivered), deadline);
  if (!stream) return std::unexpected(stream.error());
  return SystemTap{std::move(*stream), facts->rate, sink};
}

std::expected<SystemTap, CaptureError> open_system_device(const std::shared_ptr<Server>& server,
                                                          SharedDelivered delivered, Instant deadline) {
  const std::string sink = server->defaults().sink;
  if (sink.empty())
    return std::unexpected(CaptureError::refused(step::output_device, "the sound server has no default output"));
  return open_monitor_of(server, sink, std::move(delivered), deadline);
}

}  // namespace core::capture::pulse
