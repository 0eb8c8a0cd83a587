#pragma once
// The microphone track: a record stream on the server's default input. The
// server moves the stream when the default input changes; a stream moved onto
// the monitor of an output would record the computer's sound as the
// microphone, so that move marks the buffer strayed.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "capture/delivered.hpp"
#include "capture/error.hpp"
#include "capture/pulse/server.hpp"
#include "capture/pulse/stream.hpp"

namespace core::capture::pulse {

struct Mic {
  RecordStream stream;
  std::uint32_t rate = 0;
  std::string source;  // the default input when it opened
};

// Fails with os_refused "no_input" when the server has no default input or
// only the monitor of an output, "engine_start" when the stream cannot start.
[[nodiscard]]
std::expected<Mic, CaptureError> open_mic_device(const std::shared_ptr<Server>& server, SharedDelivered delivered,
                                                 Instant deadline);

}  // namespace core::capture::pulse
