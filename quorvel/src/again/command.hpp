#pragma once
// `retranscribe <meeting>`: a person or an agent has a finished meeting
// transcribed again and waits for it, with a progress line on the way and
// the finished meeting's report at the end.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "again/outcome.hpp"
#include "clock.hpp"
#include "contract/session/session.hpp"
#include "library/library.hpp"
#include "report/output.hpp"
#include "strings/cmd.hpp"

namespace quorvel::again {

// Runs `job` on a worker thread; meanwhile every 100 ms `progress_text` is
// offered to the progress line, which draws it when due. A job that ends
// with an exception gives failed "failed".
Transcribed run_with_progress(const std::function<Transcribed()>& job, cli::Progress& progress,
                              const std::function<std::string()>& progress_text);

// The lines said of the meeting once it was processed again: how it ended,
// the speaker count, the transcript notice, the minutes due now and, when
// done, the minutes still to come. None when meta.json or state.json does not read.
std::vector<std::string> report_lines(const cli::OutputContext& ctx, const std::filesystem::path& library,
                                      const core::contract::session::Session& meeting, const strings::Cmd& prefix,
                                      const core::clock::Clock& clock);

// Prints its answer; a failure comes back for the caller to report.
[[nodiscard]]
cli::Ended cmd_retranscribe(const cli::LibraryOption& library, const std::string& meeting,
                            const cli::OutputContext& ctx, const core::clock::Clock& clock);

}  // namespace quorvel::again
