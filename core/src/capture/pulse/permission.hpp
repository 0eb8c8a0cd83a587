#pragma once
// Recording permissions on the sound server. Linux keeps no permission
// database for audio: a track may be recorded when the server answers and
// the track's device exists. A server that cannot be reached, or that has no
// such device, leaves the standing unreadable in advance (cannot_check).
// Asking shows nothing to anyone: it answers the same as reading.
#include <chrono>

#include "capture/types.hpp"

namespace core::capture::pulse::permission {

// How long a reading waits for the server.
inline constexpr std::chrono::seconds answer_within{2};

Standing standing(Which track);
Standing ask(Which track);
// Whether a sound server answers within `answer_within`.
bool server_answers();

}  // namespace core::capture::pulse::permission
