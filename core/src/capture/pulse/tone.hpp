#pragma once
// The self-test of system-audio capture: a short, faint tone played through
// our own playback stream and heard through a monitor. Both run on a
// temporary null output of their own, so the tone is inaudible and never
// reaches the monitor of the real output that the system track records.
#include <expected>
#include <filesystem>
#include <vector>

#include "capture/error.hpp"

namespace core::capture::pulse {

// One second at 16 kHz: 0.5 s of silence, 0.3 s of a 1000 Hz sine of
// amplitude 0.001, 0.2 s of silence.
std::vector<float> tone();

// Writes the tone to "tone.wav" in the folder, plays it and gives the peak
// level the monitor heard (0 when it heard nothing).
[[nodiscard]] std::expected<float, CaptureError> hear_a_tone(const std::filesystem::path& folder);

}  // namespace core::capture::pulse
