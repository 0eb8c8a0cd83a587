/*
 * Gets an answer by running an agent tool in a run folder under the meeting's data folder. An ask
 * prepares the folder, works out how much time is left, takes the guard, runs the tool and then
 * logs the outcome, in that order. The folder and the deadline outlive a single ask, so a repair
 * continues in the same place on the same clock. Usage and last failure describe the latest ask
 * alone, while the lists of touched files grow over all of them.
 */
#include "intelligence/task/agent.hpp"

#include <algorithm>
#include <cstdlib>

#include "contract/atomic.hpp"
#include "contract/layout.hpp"
#include "contract/session/record.hpp"
#include "intelligence/agents/find.hpp"
#include "log/run_log.hpp"
#include "platform/env.hpp"

namespace core::intelligence::task {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using Ran = harness::Failed;
using harness::Failure;

// Gives a failure that came before the tool ran the same shape as a failed run, so ask handles
// both on one path. The step, "folder" or "guard", is recorded in the cause.
Ran start_failed(std::string_view step, const io::Error& err) {
  log::Cause c = log::Cause::io(err);
  c.within(step);
  return Ran{err.message(), Failure::Start{std::move(c)}};
}

}  // namespace

AgentSource::AgentSource(harness::Settings run, std::string version, contract::session::Session meeting,
                         contract::session::Kind kind, std::string lang, const clock::Clock& clock)
    : run_(std::move(run)),
      version_(std::move(version)),
      meeting_(std::move(meeting)),
      kind_(kind),
      lang_(std::move(lang)),
      clock_(clock) {}

// The deadline is fixed here, not at each ask. With a budget of 600 s, a first ask that takes 400
// s leaves about 200 s for the repair. The full budget is kept beside the deadline because
// timeouts are reported with it.
AgentSource& AgentSource::within(std::chrono::seconds budget) {
  budget_ = std::pair{budget, SteadyClock::now() + budget};
  return *this;
}

std::expected<std::string, SourceFailure> AgentSource::ask(std::string_view prompt,
                                                           const std::optional<Repair>& repair) {
  const auto started = SteadyClock::now();
  // Cleared up front, so an ask that fails before the tool starts does not show the usage of the
  // ask before it.
  usage_.reset();
  std::size_t last_restored = 0, last_changed = 0, last_not_restored = 0;
  std::optional<platform::child::NotConfined> not_confined;
  last_failure_.reset();
  // The work sits in a lambda so that each early return still reaches the logging below; a run
  // that never started gets its event too.
  auto outcome = [&]() -> std::variant<std::string, Ran> {
    const fs::path data = contract::layout::session_data(meeting_.dir());
    // Recovery and sweeping happen only while this source has no folder, so never between an ask
    // and its repair. The folder is remembered only once creation succeeds; after a failure the
    // next ask tries again.
    if (!folder_) {
      (void)harness::recover(meeting_.dir().parent_path());
      harness::sweep(data);
      auto made = harness::RunFolder::create(harness::RunFolder::path_in(data), prompt);
      if (!made) return start_failed("folder", made.error());
      folder_ = made->path();
    }
    const harness::RunFolder folder(*folder_);
    // The refused answer and its problems must be in the folder before the tool is run for a
    // repair; if they cannot be written, the tool is not started.
    if (repair)
      if (auto ok = contract::atomic::write_atomic(folder.rejected(),
                                                   harness::rejected_file(repair->answer, repair->refusal));
          !ok)
        return start_failed("folder", ok.error());
    // A copy, so that a limit shortened for this ask does not carry over to the next.
    harness::Settings run = run_;
    if (budget_) {
      const auto left = budget_->second - SteadyClock::now();
      // With the budget used up the tool is not started, and the ask ends as a timeout.
      if (left <= SteadyClock::duration::zero()) return Ran{std::nullopt, Failure::TimedOut{budget_->first}};
      // Rounded up to whole seconds: 0.4 s left gives a limit of 1 s, where rounding down would
      // give 0. A smaller configured limit still wins.
      run.limit = std::min(run.limit, std::chrono::ceil<std::chrono::seconds>(left));
    }
    // A copy on disk too, in the library, for the next reader should this process end mid-run.
    const fs::path library = meeting_.dir().parent_path();
    std::error_code ec;
    std::optional<fs::path> store;
    // Without a config file in the library's data folder the store stays empty. A failed check
    // counts as no file, since the error code is not looked at.
    if (fs::is_regular_file(contract::layout::library_data(library) / contract::layout::config_file, ec))
      store = harness::guard_store(library);
    // Must come before the run, as the guard is handed to it; when it cannot be taken, the tool
    // does not run.
    auto guarded = harness::Guarded::take(meeting_.dir(), kind_, lang_, store);
    if (!guarded) return start_failed("guard", guarded.error());
    harness::Asked asked = harness::ask(run, folder, kind_, *guarded, repair.has_value());
    usage_ = asked.usage;
    // The member lists hold each path once over all asks, while the counts below are for this ask
    // alone. A file restored in both asks is listed once but counted in both events.
    for (const auto& p : asked.restored)
      if (std::find(restored_.begin(), restored_.end(), p) == restored_.end()) restored_.push_back(p);
    last_restored = asked.restored.size();
    last_changed = asked.changed.size();
    last_not_restored = asked.not_restored.size();
    for (const auto& p : asked.not_restored)
      if (std::find(not_restored_.begin(), not_restored_.end(), p) == not_restored_.end()) not_restored_.push_back(p);
    not_confined = asked.not_confined;
    for (const auto& p : asked.changed)
      if (std::find(changed_.begin(), changed_.end(), p) == changed_.end()) changed_.push_back(p);
    // The tool may have been given only the time that was left. A timeout is reported with the
    // whole budget instead: 600 s, not the last 200 s.
    if (auto* f = std::get_if<Ran>(&asked.result); f && budget_ && std::holds_alternative<Failure::TimedOut>(f->failure.value()))
      f->failure = Failure::TimedOut{budget_->first};
    return std::move(asked.result);
  }();

  // Logging is optional: if the log cannot be opened, the answer or failure is returned all the
  // same.
  if (auto log = log::RunLog::open(meeting_.dir())) {
    using log::Value;
    const auto home = platform::env_text("HOME");
    log::Fields fields{
        {"task", Value::code(contract::session::word(kind_))},
        {"agent", Value::code(run_.row->id)},
        {"place", Value::code(agents::place_of(run_.program, home ? std::optional<fs::path>(*home) : std::nullopt))},
        {"version", Value::version(version_)},
        {"ms", Value::ms(static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count()))}};
    if (repair) fields.emplace_back("repair", Value::code("yes"));
    if (last_restored > 0) fields.emplace_back("restored", Value::count(static_cast<std::int64_t>(last_restored)));
    if (last_not_restored > 0)
      fields.emplace_back("not_restored", Value::count(static_cast<std::int64_t>(last_not_restored)));
    if (last_changed > 0) fields.emplace_back("changed_elsewhere", Value::count(static_cast<std::int64_t>(last_changed)));
    // The tool could write anywhere in the library: the step that refused its confinement, and how.
    if (not_confined) {
      const std::string_view kind = io::kind_code(io::kind_of_errno(not_confined->err));
      fields.emplace_back("not_confined", Value::joined({not_confined->step, kind}, "."));
    }
    if (usage_) {
      fields.emplace_back("input_tokens", Value::count(static_cast<std::int64_t>(usage_->first)));
      fields.emplace_back("output_tokens", Value::count(static_cast<std::int64_t>(usage_->second)));
    }
    if (auto* f = std::get_if<Ran>(&outcome)) {
      fields.emplace_back("error", Value::code(f->failure.job_code()));
      for (auto& field : f->cause().fields()) fields.push_back(std::move(field));
    }
    log->event(clock_, "agent_run", fields);
  }

  if (auto* answer = std::get_if<std::string>(&outcome)) return std::move(*answer);
  const Ran& f = std::get<Ran>(outcome);
  last_failure_ = f.failure;
  return std::unexpected(SourceFailure(SourceFailure::Agent{f.failure.job_code(), f.said, f.cause()}));
}

}  // namespace core::intelligence::task
