#pragma once
// Why a recorder that `start` spawned failed or died before it claimed its
// meeting: its own machine code, sentence, fields and exit code read back
// from the meeting's run.log and state.json, reported as if `start` had
// failed itself. A start that left nothing behind removes its folder.
#include "contract/session/session.hpp"
#include "report/output.hpp"
#include "spawn/spawn.hpp"

namespace quorvel::lifecycle {

// Emits exactly one failure; gives its exit code.
int explain_start_failure(const core::contract::session::Session& meeting, const spawn::Recorder& recorder,
                          const cli::OutputContext& ctx);

}  // namespace quorvel::lifecycle
