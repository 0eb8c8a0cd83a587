#pragma once
// Transcribing a finished meeting again from its kept audio: under the
// session lock, the whole recording heard once more, the speakers worked out
// again, the notes rewritten and the minutes it is owed queued again. The old
// transcript stands until finalisation has written the new one whole.
#include "again/outcome.hpp"
#include "clock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/session.hpp"
#include "pipeline/finalized.hpp"

namespace quorvel::again {

// Whether the meeting's recording is on this computer: the manifest reads,
// was not cleared by retention, and every segment it names is where it belongs.
AudioFiles audio_files(const core::contract::session::Session& meeting);

// Without a pace the work runs at full speed.
Transcribed retranscribe_one(const core::contract::session::Session& meeting,
                             const core::contract::session::Config& config, const core::clock::Clock& clock,
                             core::pipeline::finalize::Pace* pace = nullptr);

}  // namespace quorvel::again
