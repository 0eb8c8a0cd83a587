#pragma once
// Tracks refused at the start are probed again in the background, every 5 s
// at most, and joined as soon as their permission arrives. The watch's state
// is part of the loop's (daemon/state); its steps are defined in watch.cpp.
#include "contract/session/session.hpp"

namespace quorvel::daemon {

// meta.json's sources gain "mic" in front when they lack it; failures are ignored.
void note_mic_in_sources(const core::contract::session::Session& session);

}  // namespace quorvel::daemon
