#pragma once
// Choosing the recorder's audio source. QUORVEL_CAPTURE_REPLAY set and not
// empty replays recorded files (and answers the permission, echo and delay
// questions from the same value); otherwise capture is live, on the sound
// server. The variable is read anew at every call.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "capture/error.hpp"
#include "capture/interface.hpp"
#include "capture/types.hpp"

namespace core::capture {

[[nodiscard]] std::expected<std::unique_ptr<Capture>, CaptureError> open(const Request& request);
Standing ask(Which track);
Standing standing(Which track);
bool cancels_echo();

// These two look only at whether the variable is present, an empty value included.
// How long the permission probe waits before it reads a standing.
std::optional<std::chrono::nanoseconds> replay_read_delay(Which track);
// Whether the capture source is a replay, for the recorder's log.
bool replaying();

// The self-test of system-audio capture: the peak level a faint tone was heard at.
[[nodiscard]] std::expected<float, CaptureError> hear_a_tone(const std::filesystem::path& folder);

}  // namespace core::capture
