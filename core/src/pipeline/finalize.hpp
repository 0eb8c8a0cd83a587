#pragma once
// Settling a meeting whose recording has ended: each track's speakers
// separated by the diarizer, the recording recognised again piece by piece,
// live lines replaced by the new ones, the live speaker numbers mapped onto
// the separated voices, transcript.jsonl and speakers.json rewritten, and the
// numbers whose voices match the library's voiceprints named. It never fails:
// a step that cannot run adds a code to `skipped`, and a step that fails with
// an error also echoes one "skipped" line (log/echo.hpp).
#include "contract/session/session.hpp"
#include "pipeline/finalized.hpp"

namespace core::pipeline::finalize {

// The caller holds the meeting's session lock for the whole call.
Finalized finalize(const contract::session::Session& session, const Config& config, Progress* progress);

}  // namespace core::pipeline::finalize
