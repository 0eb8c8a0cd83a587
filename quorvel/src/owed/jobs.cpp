/*
 * Runs the jobs that meetings owe and starts the process that does so in the background.
 * cmd_interval writes one summary, cmd_after goes through one meeting's queue, and run_owed hands
 * the whole library to the work_owed seam. On the starting side start_owed_in_background plans the
 * work and start_owed spawns `_owed` for it. Failures gather in an Outcomes, which
 * note_failed_jobs puts into the trail once the jobs are through, so it must come last.
 */
#include "owed/jobs.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "library/sessions.hpp"
#include "log/run_log.hpp"
#include "report/signals.hpp"
#include "trail/trail.hpp"

namespace quorvel::owed {

namespace {

namespace fs = std::filesystem;
using core::log::Value;

// The folder that holds the meeting; nothing for an empty path or a root.
std::optional<fs::path> parent_of(std::string_view folder_text) {
  // Closing slashes are cut first because parent_path of "a/b/" is "a/b", the meeting itself;
  // without the slash it is "a".
  std::string text(folder_text);
  // "a/b/" is the folder b of a.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty()) return std::nullopt;
  const fs::path folder(text);
  // A path of slashes alone is cut down to "/", which is its own root and so lies in no folder.
  if (folder == folder.root_path()) return std::nullopt;
  fs::path parent = folder.parent_path();
  // A bare folder name lies in the current folder.
  if (parent.empty()) parent = ".";
  return parent;
}

bool is_minutes_written(const Seams& seams, const fs::path& folder) {
  return (seams.written_of(folder) & (written_minutes_zh | written_minutes_en)) != 0;
}

}  // namespace

Lang library_lang(const Config& config) {
  return strings::of_setting(config.default_lang);
}

void note_unreadable_meeting(std::string_view meeting_folder, const Clock& clock) {
  // Opening a run log makes its folders: never in a folder that is not there.
  std::error_code ec;
  if (meeting_folder.empty() || !fs::is_directory(fs::path(meeting_folder), ec)) return;
  auto log = core::log::RunLog::open(fs::path(meeting_folder));
  if (!log) return;
  log->event(clock, "intelligence_not_run", {{"error", Value::code("package_corrupt")}});
}

// The count covers all the failures, but the code and cause come from the first one only.
void note_failed_jobs(const Outcomes& outcome) {
  if (outcome.failed == 0) return;
  trail::field("failed", Value::count(outcome.failed));
  if (!outcome.first) return;
  const auto& first = *outcome.first;
  std::optional<std::string_view> which;
  if (first.which) which = *first.which;
  trail::failed_with(trail::Level::Error, first.code, which, first.cause);
}

int cmd_interval(std::string_view meeting_folder, std::string_view lang, Lang driver_lang, const Clock& clock,
                 const Seams& seams) {
  auto session = Session::new_from_str(meeting_folder);
  if (!session) {
    note_unreadable_meeting(meeting_folder, clock);
    return cli::code_of(cli::Exit::failed);
  }
  const JobResult result = seams.summary_in_background(seams, meeting_folder, lang, driver_lang, clock, *session);
  Outcomes outcome;
  job_outcome(outcome, seams, result, *session, Kind::summary, lang, std::nullopt, lang);
  note_failed_jobs(outcome);
  // The job's own exit code goes back here, unlike cmd_after, which returns 0 once it has gone
  // through its queue, even if jobs failed.
  return result.exit_code;
}

int cmd_after(std::string_view meeting_folder, const Clock& clock, const Seams& seams) {
  const auto library = parent_of(meeting_folder);
  if (!library) return cli::code_of(cli::Exit::failed);
  auto session = Session::new_from_str(meeting_folder);
  if (!session) {
    note_unreadable_meeting(meeting_folder, clock);
    return cli::code_of(cli::Exit::failed);
  }
  auto config = Config::read(*library);
  if (!config) {
    // The jobs cannot run in a library whose settings do not read: say so in each job.
    if (auto state = session->read_state()) {
      for (const Pending& job : state->pending_intelligence) {
        if (job.kind == Kind::summary || job.is_running()) continue;
        seams.run_one(*session, job.kind, job.lang, job.range, false, "library_broken", std::nullopt, clock);
      }
    }
    return cli::code_of(cli::Exit::failed);
  }
  const Lang lang = library_lang(*config);
  Outcomes outcome;
  // The list is taken once, before any job runs. The default order puts minutes before
  // translations, so a translation can follow minutes written earlier in this same loop.
  for (const Pending& job : seams.sorted_queue(seams, *session, lang.code())) {
    // Summaries are the recorder's and _summary's work.
    if (job.kind == Kind::summary) continue;
    // After an interrupt the remaining jobs are passed over, but the function still goes on to the
    // dropping of summaries and the noting of failures.
    if (cli::interrupted()) continue;
    // The files are looked for again at each translation, and minutes in either language are
    // enough to translate from.
    if (job.kind == Kind::translate && !is_minutes_written(seams, session->dir())) continue;
    if (job.is_running()) continue;
    (void)trail::take_caused();
    // The trail's cause was cleared just before, so job_outcome cannot charge this job with a
    // cause from earlier work.
    const JobResult result = seams.minutes_in_background(seams, *library, meeting_folder, job, lang, clock, *session);
    job_outcome(outcome, seams, result, *session, job.kind, job.lang, job.range, lang.code());
  }
  // Done after the loop, when minutes written in it can already cover the summaries.
  seams.drop_done_summaries(*session, lang.code(), clock);
  note_failed_jobs(outcome);
  // Failed jobs stay queued for a later try; the job process itself did its work.
  return 0;
}

cli::Ended run_owed(const cli::LibraryOption& library, const Clock& clock, const Seams& seams) {
  // The library's language is unknown until the library is found, so this failure is worded in the
  // system's language.
  auto found = cli::library_or_report(library, strings::system_language());
  if (!found) {
    // The job ends "failed" whatever kept it from its work.
    found.error().exit = cli::Exit::failed;
    return std::unexpected(std::move(found.error()));
  }
  auto config = Config::read(*found);
  if (!config) return cli::code_of(cli::Exit::failed);
  const Worked worked = seams.work_owed(seams, *found, *config, library_lang(*config), clock);
  note_failed_jobs(worked.outcomes);
  return 0;
}

std::expected<std::uint32_t, core::io::Error> start_owed(const fs::path& library, const Plan& plan, const Clock& clock,
                                                       const Seams& seams) {
  const std::vector<std::string> args{"--library", library.string(), "_owed"};
  std::optional<fs::path> output;
  // front() needs a plan with at least one meeting. If that meeting's log does not open, output
  // stays empty and the spawn seam decides; the default one then uses /dev/null.
  if (auto log = core::log::RunLog::open(plan.to_start.front().first)) output = log->path();
  auto child = seams.spawn_detached(args, output);
  if (!child) {
    seams.warn_not_started(args, child.error());
    return child;
  }
  // The event carries the child's pid, so it can only be written after the start. A log that does
  // not open is passed over, and the other meetings still get theirs.
  for (const auto& [folder, jobs] : plan.to_start) {
    if (auto log = core::log::RunLog::open(folder))
      log->event(clock, "intelligence_started", {{"pid", Value::count(*child)}});
  }
  return child;
}

// A result of 0 stands both for nothing to start and for a start that failed, of which start_owed
// has already warned.
std::uint32_t start_owed_in_background(const fs::path& library, const Clock& clock, const Seams& seams) {
  auto config = Config::read(library);
  if (!config) return 0;
  if (config->intelligence.mode != core::contract::session::IntelligenceMode::local) return 0;
  if (!seams.core_will_write(*config)) return 0;
  const Lang lang = library_lang(*config);
  const Plan plan = seams.collect_left(seams, cli::sessions(library), *config, lang);
  if (plan.to_start.empty()) return 0;
  if (!start_owed(library, plan, clock, seams)) return 0;
  // Meetings are counted, not jobs: two meetings with three jobs each give 2.
  return static_cast<std::uint32_t>(plan.to_start.size());
}

}  // namespace quorvel::owed
