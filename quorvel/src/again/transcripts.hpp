#pragma once
// `_transcripts`: the background job that transcribes, one at a time, the
// meetings recorded while the speech models were missing. One such job works
// a library at a time, guarded by transcripts.lock.
#include <filesystem>
#include <vector>

#include "again/seams.hpp"
#include "clock.hpp"
#include "library/library.hpp"
#include "meeting/retranscribe_lock.hpp"
#include "report/output.hpp"

namespace quorvel::again {

// The library's meetings that wait for a transcript, in session-list order.
std::vector<Session> waiting_for_transcript(const std::filesystem::path& library,
                                            const Seams& seams = default_seams());

// Works the waiting meetings; a library that cannot be found comes back as the
// job's failure (exit "failed") for the caller to report under the job context.
[[nodiscard]]
cli::Ended run_transcripts(const cli::LibraryOption& library, const core::clock::Clock& clock,
                           const Seams& seams = default_seams());

}  // namespace quorvel::again
