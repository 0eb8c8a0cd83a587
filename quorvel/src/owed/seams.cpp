/*
 * Supplies the default functions behind Seams and the shared accounting of job results. Queues
 * flow from stored_queue through in_order into plan_now, which only decides what could start, and
 * work_all, which runs it; both keep to the same limits on tries and the same need of minutes
 * before a translation. Calls between them go through the Seams they are given, so replacing one
 * member also changes what the others use. job_outcome must follow each run at once, since it
 * takes the cause that the run left in the trail.
 */
#include "owed/seams.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "contract/layout.hpp"
#include "contract/render/times.hpp"
#include "contract/session/queries.hpp"
#include "intel/backend.hpp"
#include "intelligence/endpoint/forms.hpp"
#include "intelligence/queue.hpp"
#include "intelligence/template.hpp"
#include "library/sessions.hpp"
#include "log/machine.hpp"
#include "log/run_log.hpp"
#include "meeting/not_run.hpp"
#include "report/signals.hpp"
#include "spawn/spawn.hpp"
#include "strings/cmd.hpp"
#include "summarize/background.hpp"
#include "trail/trail.hpp"

namespace quorvel::owed {

namespace {

namespace fs = std::filesystem;
using core::contract::session::IntelligenceMode;
using core::contract::session::State;
using core::log::Value;

// With the error_code form a path that cannot be looked at counts as not there instead of
// throwing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The working order: names, then minutes, then summaries and translations.
int order_key(Kind kind) {
  switch (kind) {
    case Kind::names: return 0;
    case Kind::minutes: return 1;
    default: return 2;
  }
}

using core::intelligence::queue::same_job;

[[nodiscard]]
std::expected<std::vector<Pending>, core::io::Error> stored_queue(const Session& session, std::string_view) {
  // Gives the queue as the meeting's state holds it. The language is part of the seam's signature
  // and has no effect here.
  auto state = session.read_state();
  if (!state) return std::unexpected(std::move(state.error()));
  return std::move(state->pending_intelligence);
}

std::uint32_t minutes_written(const fs::path& folder) {
  std::uint32_t bits = 0;
  if (present(core::contract::minutes::path(folder, "zh"))) bits |= written_minutes_zh;
  if (present(core::contract::minutes::path(folder, "en"))) bits |= written_minutes_en;
  return bits;
}

std::vector<Pending> in_order(const Seams& seams, const Session& session, std::string_view lang) {
  auto due = seams.queue_now(session, lang);
  // A queue that does not read comes back empty, so a caller's loop has nothing to run and sees no
  // error.
  if (!due) return {};
  // Stable, so jobs with the same key keep their queue order: translate, summary, minutes, names
  // becomes names, minutes, translate, summary. plan_now needs minutes ahead of translations.
  std::stable_sort(due->begin(), due->end(),
                   [](const Pending& a, const Pending& b) { return order_key(a.kind) < order_key(b.kind); });
  return std::move(*due);
}

void drop_summaries_once_written(const Session& session, std::string_view lang, const Clock& clock) {
  // Checked first, so that no path is built and no summary dropped for a language other than these
  // two.
  if (lang != "zh" && lang != "en") return;
  if (!present(core::contract::minutes::path(session.dir(), lang))) return;
  (void)core::intelligence::queue::drop_summaries(session, clock);
}

Plan plan_now(const Seams& seams, const std::vector<fs::path>& meetings, const Config& config, Lang lang) {
  const bool writes = seams.core_will_write(config);
  Plan plan;
  for (const auto& folder : meetings) {
    auto session = Session::new_from_path(folder);
    if (!session) continue;
    const bool minutes_exist = (seams.written_of(folder) & (written_minutes_zh | written_minutes_en)) != 0;
    // Set once minutes of this meeting are due to start, so that a translation later in the order
    // may be planned along with them.
    bool minutes_to_start = false;
    std::uint32_t to_start = 0;
    for (const Pending& job : seams.sorted_queue(seams, *session, lang.code())) {
      if (job.is_running()) {
        ++plan.running;
        continue;
      }
      const bool blocked = job.kind == Kind::translate && !minutes_exist;
      // With no minutes on disk and names, minutes and a translation all untried, all three are
      // counted to start. If the minutes have 3 tries, they are left, the translation stays
      // blocked and is left too, and only names starts. The 3 must agree with tries_before_stuck,
      // by which the report calls a job stuck.
      if (job.tries < 3 && writes && (!blocked || minutes_to_start)) {
        ++to_start;
        if (job.kind == Kind::minutes) minutes_to_start = true;
      } else if (job.kind != Kind::names) {
        // A names job that cannot start is not listed as left, here or in work_all.
        plan.left.push_back(Left{job, session->id()});
      }
    }
    if (to_start > 0) plan.to_start.emplace_back(folder, to_start);
  }
  return plan;
}

// A job process of our own, in a session of its own, its output appended to `output`.
[[nodiscard]]
std::expected<std::uint32_t, core::io::Error> spawn_job(const std::vector<std::string>& args,
                                                        const std::optional<fs::path>& output) {
  // Without an output file the child writes to /dev/null.
  auto pid = spawn::spawn_detached(args, true, spawn::ToFile{output.value_or(fs::path("/dev/null"))});
  if (!pid) return std::unexpected(std::move(pid.error()));
  return static_cast<std::uint32_t>(*pid);
}

void warn_child(const std::vector<std::string>& args, const core::io::Error& err) {
  // Only the program's own command words reach the log.
  static constexpr std::array<std::string_view, 5> words{"_run", "_after", "_owed", "_transcripts", "_summary"};
  std::string_view which = "other";
  // The first argument that begins with "_" decides and ends the search: "--library", "/x",
  // "_owed" gives "_owed". A word that is not in the list, or no such argument, gives "other".
  for (const auto& arg : args) {
    if (!arg.starts_with("_")) continue;
    for (auto word : words)
      if (arg == word) which = word;
    break;
  }
  core::log::Fields fields{{"cmd", Value::code(which)}};
  for (auto& f : core::log::Cause::io(err).fields()) fields.push_back(std::move(f));
  core::log::machine::warn("spawn", "not_started", fields);
}

// Every finished meeting's owed jobs, one at a time, by the rule of plan_now.
Worked work_all(const Seams& seams, const fs::path& library, const Config& config, Lang lang, const Clock& clock) {
  Worked worked;
  const bool writes = seams.core_will_write(config);
  for (const auto& folder : cli::sessions(library)) {
    auto session = Session::new_from_path(folder);
    if (!session) continue;
    // Only a finished meeting owes work: a failed or unfinished one has nothing to give it.
    auto state = session->read_state();
    if (!state || state->state != core::contract::session::RunState::done) continue;
    bool minutes_ran = false;
    for (const Pending& job : seams.sorted_queue(seams, *session, lang.code())) {
      // Summaries that the minutes now cover are dropped; the others are written too.
      if (job.kind == Kind::summary) {
        seams.drop_done_summaries(*session, lang.code(), clock);
        // The list being walked was taken before the drop, so the queue is read again to see
        // whether this summary is still owed. If it is gone, or the queue does not read, the job
        // is skipped and counted neither as done nor as left.
        auto due = seams.queue_now(*session, lang.code());
        if (!due || std::none_of(due->begin(), due->end(), [&](const Pending& p) {
              return same_job(p, job.kind, job.lang, job.range);
            }))
          continue;
      }
      if (job.is_running()) continue;
      const bool minutes_exist = (seams.written_of(folder) & (written_minutes_zh | written_minutes_en)) != 0;
      // Minutes that ended with exit code 0 earlier in this meeting unblock the translation, as do
      // minute files found on disk.
      const bool blocked = job.kind == Kind::translate && !minutes_exist && !minutes_ran;
      // An interrupt does not leave the loop: the jobs not yet run are still gathered as left, so
      // the result stays complete.
      if (cli::interrupted() || !writes || job.tries >= 3 || blocked) {
        if (job.kind != Kind::names) worked.left.push_back(Left{job, session->id()});
        continue;
      }
      (void)trail::take_caused();
      const JobResult result = seams.minutes_in_background(seams, library, folder.string(), job, lang, clock, *session);
      if (job.kind == Kind::minutes && result.exit_code == 0) minutes_ran = true;
      job_outcome(worked.outcomes, seams, result, *session, job.kind, job.lang, job.range, lang.code());
      // Done is what the queue no longer holds, whatever the run said of itself.
      const auto waiting =
          core::intelligence::queue::still_waiting(*session, job.kind, job.lang, job.range, lang.code());
      // A job whose run ended with 0 but which is still queued is left, not done. If the queue
      // cannot answer, waiting holds no value and the job also counts as left.
      if (waiting && !*waiting) {
        ++worked.done;
      } else if (job.kind != Kind::names) {
        worked.left.push_back(Left{job, session->id()});
      }
    }
  }
  return worked;
}

}  // namespace

// Adds one run to the outcome: each exit code other than 0 is counted, but only the first failure
// is described. Exit codes 0, 1 and 2 in turn give a count of 2 and the details of the second job.
void job_outcome(Outcomes& outcome, const Seams& seams, const JobResult& result, const Session& session, Kind kind,
                 std::string_view lang, const std::optional<std::string>& range, std::string_view queue_lang) {
  // Taken whatever the result, so that it is never charged to a later job.
  std::optional<core::log::Cause> cause = trail::take_caused();
  if (result.exit_code == 0) return;
  ++outcome.failed;
  if (outcome.first) return;
  std::optional<std::string> code;
  // The run's own failure is the first choice. Without one, the last error the queue holds for the
  // same kind, language and range is used, and if that gives nothing either, the code becomes
  // "other".
  if (result.failure) {
    code = result.failure->code;
  } else if (auto due = seams.queue_now(session, queue_lang)) {
    auto it = std::find_if(due->begin(), due->end(),
                           [&](const Pending& p) { return p.kind == kind && p.lang == lang && p.range == range; });
    if (it != due->end() && it->last_error) code = *it->last_error;
  }
  Outcomes::First first;
  first.code = code ? std::string(trail::logged_code(*code)) : std::string("other");
  if (result.failure) first.which = result.failure->which;
  first.cause = std::move(cause);
  outcome.first = std::move(first);
}

// Fills the table with the functions above and those of other modules. The two background runs are
// wrapped because their results come in two parts, which are put together as a JobResult, and
// because they take the table's own jobs member.
Seams default_seams() {
  Seams s;
  s.queue_now = stored_queue;
  s.written_of = minutes_written;
  s.summary_in_background = [](const Seams& seams, std::string_view folder, std::string_view lang, Lang driver,
                               const Clock& clock, const Session& session) {
    auto [code, failure] = cli::summary_in_background(fs::path(folder), lang, driver, clock, session, seams.jobs);
    return JobResult{code, std::move(failure)};
  };
  s.minutes_in_background = [](const Seams& seams, const fs::path& library, std::string_view folder, const Pending& job,
                               Lang lang, const Clock& clock, const Session& session) {
    auto [code, failure] =
        cli::minutes_and_summary_in_background(library, fs::path(folder), job, lang, clock, session, seams.jobs);
    return JobResult{code, std::move(failure)};
  };
  s.run_one = run_one;
  s.sorted_queue = in_order;
  s.drop_done_summaries = drop_summaries_once_written;
  s.work_owed = work_all;
  s.collect_left = plan_now;
  s.core_will_write = intel::core_will_write;
  s.spawn_detached = spawn_job;
  s.warn_not_started = warn_child;
  return s;
}

}  // namespace quorvel::owed
