#pragma once
// What background transcription asks of the speech side: whether a meeting's
// audio is here and the transcription of one meeting. The defaults do the
// least: the transcription reports "not_implemented" until it is part of this
// build.
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "again/making_way.hpp"
#include "clock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "io/error.hpp"

namespace quorvel::again {

using core::contract::session::Config;
using core::contract::session::RunState;
using core::contract::session::State;

// Where a meeting's kept audio stands.
enum class AudioFiles { fine, cleared, elsewhere };

// The outcome of transcribing one meeting again.
namespace outcome {
struct Done {};
struct Locked {};
struct Busy {
  RunState state = RunState::idle;
};
struct Interrupted {};
struct Cleared {};
struct Elsewhere {};
// The speech models are not in place; the check's machine code.
struct Models {
  std::string code;
};
// The processing pipeline did not run or recognised nothing; its reason.
struct Failed {
  std::string reason;
};
// An input/output error on the meeting's files.
struct Io {
  core::io::Error error;
};
}  // namespace outcome
using Transcribed = std::variant<outcome::Done, outcome::Locked, outcome::Busy, outcome::Interrupted,
                                 outcome::Cleared, outcome::Elsewhere, outcome::Models, outcome::Failed, outcome::Io>;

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
