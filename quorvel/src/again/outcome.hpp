#pragma once
// What transcribing a finished meeting again can come to.
#include <string>
#include <variant>

#include "contract/session/enums.hpp"
#include "io/error.hpp"

namespace quorvel::again {

using core::contract::session::RunState;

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
// A record of the meeting does not read: its file and why; nothing was changed.
struct Damaged {
  std::string file;
  core::io::Error error;
};
// An input/output error on the meeting's files.
struct Io {
  core::io::Error error;
};
}  // namespace outcome
using Transcribed = std::variant<outcome::Done, outcome::Locked, outcome::Busy, outcome::Interrupted,
                                 outcome::Cleared, outcome::Elsewhere, outcome::Models, outcome::Failed, outcome::Damaged,
                                 outcome::Io>;

}  // namespace quorvel::again
