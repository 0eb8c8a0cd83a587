#pragma once
// What the background job commands ask of the minutes queue, the answer
// sources and the job runners. Each service is one replaceable function that
// the commands are handed, so the commands' own logic (skips, order, exit
// codes, what reaches the logs) stands on its own and tests hand in fakes.
// The runners are the `summarize` and `minutes` commands run as background
// jobs (cli/background).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/queue.hpp"
#include "contract/session/session.hpp"
#include "io/error.hpp"
#include "log/cause.hpp"
#include "report/output.hpp"
#include "strings/lang.hpp"
#include "summarize/job.hpp"

namespace quorvel::owed {

using core::clock::Clock;
using core::contract::session::Config;
using core::contract::session::Kind;
using core::contract::session::Pending;
using core::contract::session::Session;
using strings::Lang;

// What one command body run as a job gave back: its exit code and the first
// failure it reported.
struct JobResult {
  int exit_code = 0;
  std::optional<cli::Failure> failure;
};

// One job of one meeting still owed after a pass.
struct Left {
  Pending job;
  std::string meeting;  // the meeting's id (its folder name)
};

// The failures of the jobs one job process ran: how many, and the first one.
struct Outcomes {
  struct First {
    std::string code;  // a known machine code, "unknown_code" or "other"
    std::optional<std::string> which;
    std::optional<core::log::Cause> cause;
  };
  std::uint32_t failed = 0;
  std::optional<First> first;
};

// What working a library's owed jobs did.
struct Worked {
  std::vector<Left> left;
  Outcomes outcomes;
  std::uint64_t done = 0;
};

// What would be started now; nothing runs.
struct Plan {
  std::vector<std::pair<std::filesystem::path, std::uint32_t>> to_start;  // meeting folder, jobs to start
  std::vector<Left> left;
  std::uint32_t running = 0;
};

// Bits of what a meeting has written.
inline constexpr std::uint32_t written_minutes_zh = 1u << 0;
inline constexpr std::uint32_t written_minutes_en = 1u << 8;

struct Seams {
  // --- what the jobs are given in place of the installation and the outside world ---
  summarize::Hooks jobs;

  // --- the queue of owed work ---
  // The meeting's jobs due now in a language ("zh" or "en"); an error when state.json does not read.
  std::function<std::expected<std::vector<Pending>, core::io::Error>(const Session&, std::string_view lang)> queue_now;
  // What the meeting has written, as bits (written_minutes_zh, written_minutes_en, …).
  std::function<std::uint32_t(const std::filesystem::path& meeting_folder)> written_of;

  // --- the job runners ---
  // The summarize command for the meeting with --lang set, no --library and no --range, under the
  // job context in the driver's language, capture on.
  std::function<JobResult(const Seams&, std::string_view meeting_folder, std::string_view lang, Lang driver,
                          const Clock&, const Session&)>
      summary_in_background;
  // The minutes command for one queued job with --library and the job's --lang, under the job
  // context in the library's language, capture on.
  std::function<JobResult(const Seams&, const std::filesystem::path& library, std::string_view meeting_folder,
                          const Pending& job, Lang library_lang, const Clock&, const Session&)>
      minutes_in_background;
  // Records that a job was not run: marked in state.json and logged in the meeting's run log.
  std::function<void(const Session&, Kind, std::string_view lang, const std::optional<std::string>& range,
                     bool add_if_missing, std::string_view code, const std::optional<std::string>& who, const Clock&)>
      run_one;
  // The jobs due now in working order; empty when the queue does not read.
  std::function<std::vector<Pending>(const Seams&, const Session&, std::string_view lang)> sorted_queue;
  // Drops the queued summaries once minutes in that language exist; errors are ignored.
  std::function<void(const Session&, std::string_view lang, const Clock&)> drop_done_summaries;
  // Works every finished meeting's owed jobs, one at a time.
  std::function<Worked(const Seams&, const std::filesystem::path& library, const Config&, Lang, const Clock&)> work_owed;
  // The meetings with jobs the program can run now, the jobs left and how many run elsewhere.
  std::function<Plan(const Seams&, const std::vector<std::filesystem::path>& meetings, const Config&, Lang)>
      collect_left;
  // The program writes this library's summaries and minutes itself.
  std::function<bool(const Config&)> core_will_write;

  // --- starting children ---
  // Starts this program again detached with `args`; its output appended to `output` (or dropped).
  std::function<std::expected<std::uint32_t, core::io::Error>(const std::vector<std::string>& args,
                                                              const std::optional<std::filesystem::path>& output)>
      spawn_detached;
  // The machine-log warning that a background child did not start.
  std::function<void(const std::vector<std::string>& args, const core::io::Error&)> warn_not_started;
};

// The services as this build has them.
Seams default_seams();

// Records one finished job run in the outcome.
void job_outcome(Outcomes& outcome, const Seams& seams, const JobResult& result, const Session& session, Kind kind,
                 std::string_view lang, const std::optional<std::string>& range, std::string_view queue_lang);

}  // namespace quorvel::owed
