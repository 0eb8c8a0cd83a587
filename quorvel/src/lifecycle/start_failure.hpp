#pragma once
// Why a recorder that `start` spawned failed or died before it claimed its
// meeting: its own machine code, sentence, fields and exit code read back
// from the meeting's run.log and state.json, reported as if `start` had
// failed itself. A start that left nothing behind removes its folder.
#include "contract/session/session.hpp"
#include "report/failure.hpp"
#include "spawn/spawn.hpp"
#include "strings/lang.hpp"

namespace quorvel::lifecycle {

// The one failure, worded in `lang`; `start` gives it back as its own.
[[nodiscard]]
cli::Failure start_failure(const core::contract::session::Session& meeting, const spawn::Recorder& recorder,
                           strings::Lang lang);

}  // namespace quorvel::lifecycle
