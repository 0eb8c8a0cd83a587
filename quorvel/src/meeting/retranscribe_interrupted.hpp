#pragma once
// A retranscription killed midway leaves its meeting `finalizing` with no
// process at work on it, its old transcript and meta.json as they were. Every
// reader tells it as interrupted (the processing left behind, as a dead
// recorder's), and the next command that may change the meeting puts it
// back to the run state meta.json kept.
#include <expected>

#include "clock.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "io/error.hpp"

namespace quorvel::again {

// Whether `state`, read just before, is that of a retranscription left behind:
// `finalizing`, the session lock free, and run.log's latest word on it the
// start of a retranscription rather than its end or a sealing.
bool retranscription_left(const core::contract::session::Session& meeting,
                          const core::contract::session::State& state, const core::clock::Clock& clock);

// Puts such a meeting back, under the session lock the caller holds: the run
// state meta.json gives (done when it says so, else failed), no detail or
// progress, a transcription it still owes marked "interrupted"; the notes and
// view rebuilt. False when the meeting was no such meeting.
[[nodiscard]] std::expected<bool, core::io::Error> put_back(const core::contract::session::Session& meeting);

}  // namespace quorvel::again
