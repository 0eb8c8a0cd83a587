#pragma once
// What background transcription asks of the speech side: whether a meeting's
// audio is here and the transcription of one meeting; tests hand in fakes.
#include <filesystem>
#include <functional>

#include "again/making_way.hpp"
#include "again/outcome.hpp"
#include "clock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"

namespace quorvel::again {

using core::contract::session::Config;
using core::contract::session::State;

struct Seams {
  std::function<AudioFiles(const Session&)> audio_files;
  // The meeting's pending transcription is due for another try.
  std::function<bool(const State&)> transcription_due;
  std::function<Transcribed(const Session&, const Config&, const core::clock::Clock&, MakingWay&)> retranscribe_one;
  // What the pace asks of the machine.
  Pacing pacing;
};

// The services as this build has them; tests hand in their own.
Seams default_seams();

}  // namespace quorvel::again
