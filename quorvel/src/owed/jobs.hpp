#pragma once
// The hidden job commands `_summary`, `_after` and `_owed`: short-lived
// processes the program starts itself for work that must not hold up a person
// or the recorder. They print nothing; what they leave is the meetings' own
// files, events in each meeting's run log and the end line of the machine log.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "library/library.hpp"
#include "owed/seams.hpp"
#include "report/output.hpp"
#include "strings/lang.hpp"

namespace quorvel::owed {

// The output context a job hands to what it runs: nothing printed, nothing
// noted for the machine log.
inline cli::OutputContext job_context(Lang lang) { return cli::OutputContext::job(lang); }

// The library's language: its default_lang when exactly "zh" or "en", else the fallback.
Lang library_lang(const Config& config);

// `_summary`: one interval summary of a meeting that is recording.
int cmd_interval(std::string_view meeting_folder, std::string_view lang, Lang driver_lang, const Clock& clock,
                 const Seams& seams = default_seams());
// `_after`: the minutes a sealed meeting is owed.
int cmd_after(std::string_view meeting_folder, const Clock& clock, const Seams& seams = default_seams());
// `_owed`: every finished meeting's owed jobs, one at a time. A library that
// cannot be found comes back as the job's failure (exit "failed") for the
// caller to report under the job context.
[[nodiscard]]
cli::Ended run_owed(const cli::LibraryOption& library, const Clock& clock, const Seams& seams = default_seams());

// Starts `_owed` for the meetings of `plan.to_start` (not empty), its output
// into the first one's run log, and notes its pid in each one's run log; the
// child's pid, or the failure to start it, already warned of.
[[nodiscard]] std::expected<std::uint32_t, core::io::Error> start_owed(const std::filesystem::path& library,
                                                                     const Plan& plan, const Clock& clock,
                                                                     const Seams& seams);
// Starts `_owed` for a local-mode library when some meeting owes work the
// program can run now; the number of meetings whose owed work was started.
std::uint32_t start_owed_in_background(const std::filesystem::path& library, const Clock& clock,
                                       const Seams& seams = default_seams());

// A folder that does not open as a meeting: "intelligence_not_run" with
// error "package_corrupt" in its run log, when one opens there.
void note_unreadable_meeting(std::string_view meeting_folder, const Clock& clock);
// Puts the failures of an outcome into the command trail, for the end line.
void note_failed_jobs(const Outcomes& outcome);

}  // namespace quorvel::owed
