#pragma once
// Where a person chooses or unmutes a track's device on this platform: the
// command that opens the sound settings on the right page.
#include <string_view>

namespace quorvel::strings {

enum class SoundTrack { mic, system };

// The input devices for the microphone; the output devices, whose monitor is
// what system audio records, for system audio.
std::string_view sound_settings_command(SoundTrack track);

}  // namespace quorvel::strings
