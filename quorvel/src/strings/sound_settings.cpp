#include "strings/sound_settings.hpp"

namespace quorvel::strings {

std::string_view sound_settings_command(SoundTrack track) {
  // pavucontrol's tabs: 3 the output devices, 4 the input devices.
  return track == SoundTrack::mic ? "pavucontrol --tab=4" : "pavucontrol --tab=3";
}

}  // namespace quorvel::strings
