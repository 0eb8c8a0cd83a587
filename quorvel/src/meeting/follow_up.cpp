/*
 * Handles what a written answer leaves to be done. Freshly written minutes can queue a translation
 * job, and the detached `_after` run is then started for whatever the meeting owes besides
 * summaries. The two functions share nothing in memory: the second reads the meeting's state
 * itself, so a job has to be recorded there before it is called.
 */
#include "meeting/follow_up.hpp"

#include <algorithm>
#include <system_error>

#include "contract/minutes/record.hpp"
#include "intel/backend.hpp"
#include "intelligence/queue.hpp"
#include "io/error.hpp"
#include "spawn/spawn.hpp"
#include "strings/lang.hpp"
#include "text/utf8.hpp"

namespace quorvel::owed {

namespace {

namespace fs = std::filesystem;
using core::contract::session::Kind;
using core::log::Value;

std::string library_code(const core::contract::session::Config& config) {
  return std::string(strings::of_setting(config.default_lang).code());
}

}  // namespace

// New minutes lead to a translation only when they are in the library's own language. With a
// library set to "en", minutes written in "zh" return here without touching the queue.
std::optional<std::string> owe_translation(const core::contract::session::Session& meeting,
                                           const core::contract::session::Config& config, Kind written,
                                           std::string_view lang) {
  const std::string main = library_code(config);
  if (written != Kind::minutes || lang != main) return std::nullopt;
  const std::string other = core::intelligence::queue::other_language(main);
  // The error_code overload keeps a failed lookup from throwing; such a failure counts as no
  // minutes in the other language.
  std::error_code ec;
  // A translation that was never made is not asked for here.
  if (!fs::is_regular_file(core::contract::minutes::path(meeting.dir(), other), ec)) return std::nullopt;
  // The language is returned only once the job is queued, so a caller can take a value as a job
  // that is really owed.
  if (!core::intelligence::queue::add(meeting, Kind::translate, other, std::nullopt, main)) return std::nullopt;
  return other;
}

void start_in_background(const core::contract::session::Session& meeting,
                         const core::contract::session::Config& config, const core::log::RunLog* run_log,
                         const core::clock::Clock& clock) {
  // The cheap refusals come first: no process is started when the program does not write for this
  // library, the state cannot be read or only summaries are pending.
  if (!intel::core_will_write(config)) return;
  auto state = meeting.read_state();
  if (!state) return;
  // Summaries are written by `_summary` and `_owed`, never by `_after`.
  if (std::none_of(state->pending_intelligence.begin(), state->pending_intelligence.end(),
                   [](const core::contract::session::Pending& p) { return p.kind != Kind::summary; }))
    return;
  const std::vector<std::string> args{"_after", core::text::utf8::replaced(meeting.dir().native())};
  auto pid = spawn::spawn_detached(args, true, spawn::ToFile{meeting.log_dir() / "run.log"});
  // A failed start is only warned about and logged, and the pending entries stay as they were.
  // Without a run log the start still happens and just goes unrecorded.
  if (!pid) spawn::warn_not_started(args, pid.error());
  if (!run_log) return;
  if (pid)
    run_log->event(clock, "intelligence_started", {{"pid", Value::count(*pid)}});
  else
    run_log->event(clock, "intelligence_not_started", {{"error", core::io::error_value(pid.error())}});
}

}  // namespace quorvel::owed
