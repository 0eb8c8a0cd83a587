#include "owed/seams.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include "cli/dispatch.hpp"
#include "cli/sessions.hpp"
#include "contract/layout.hpp"
#include "contract/lock.hpp"
#include "intel/local_model.hpp"
#include "log/machine.hpp"
#include "log/run_log.hpp"
#include "trail/trail.hpp"

namespace quorvel::owed {

namespace {

namespace fs = std::filesystem;
using core::contract::session::IntelligenceMode;
using core::contract::session::State;
using core::log::Value;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string_view kind_word(Kind kind) {
  switch (kind) {
    case Kind::summary: return "summary";
    case Kind::minutes: return "minutes";
    case Kind::translate: return "translate";
    case Kind::names: return "names";
  }
  return "summary";
}

std::string_view lang_word(std::string_view lang) {
  if (lang == "zh") return "zh";
  if (lang == "en") return "en";
  return "other";
}

// The working order: names, then minutes, then summaries and translations.
int order_key(Kind kind) {
  switch (kind) {
    case Kind::names: return 0;
    case Kind::minutes: return 1;
    default: return 2;
  }
}

bool same_job(const Pending& p, Kind kind, std::string_view lang, const std::optional<std::string>& range) {
  return p.kind == kind && p.lang == lang && p.range == range;
}

// The runners that are not in this build yet answer not_implemented through the capture.
JobResult not_built_job(Lang lang) {
  auto [code, failure] = cli::run_captured(lang, [](const cli::OutputContext& ctx) { return cli::not_built(ctx); });
  return JobResult{code, std::move(failure)};
}

std::expected<std::vector<Pending>, core::io::Error> stored_queue(const Session& session, std::string_view) {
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

std::vector<Pending> in_order(const Session& session, std::string_view lang) {
  auto due = current_seams().queue_now(session, lang);
  if (!due) return {};
  std::stable_sort(due->begin(), due->end(),
                   [](const Pending& a, const Pending& b) { return order_key(a.kind) < order_key(b.kind); });
  return std::move(*due);
}

void mark_not_run(const Session& session, Kind kind, std::string_view lang, const std::optional<std::string>& range,
                  bool add_if_missing, std::string_view code, const std::optional<std::string>& who,
                  const Clock& clock) {
  const fs::path library = session.dir().parent_path();
  auto config = Config::read(library);
  // These say only that the job could not start now; they cost no try.
  const bool counts = code != "locked" && code != "agent_missing" && code != "local_model_busy";
  auto changed = session.update_state([&](State& state) {
    auto it = std::find_if(state.pending_intelligence.begin(), state.pending_intelligence.end(),
                           [&](const Pending& p) { return same_job(p, kind, lang, range); });
    if (it == state.pending_intelligence.end()) {
      if (!add_if_missing) return false;
      state.pending_intelligence.push_back(Pending::new_(kind, std::string(lang), range));
      it = std::prev(state.pending_intelligence.end());
    }
    if (it->is_running()) return false;
    it->last_error = std::string(code);
    if (who) it->who = *who;
    if (counts && it->tries < UINT32_MAX) ++it->tries;
    return true;
  });
  if (changed && *changed && config) (void)cli::refresh_view(session, config->default_lang, clock);
  if (auto log = core::log::RunLog::open(session.dir())) {
    log->event(clock, "intelligence_not_run",
               {{"task", Value::code(kind_word(kind))},
                {"lang", Value::code(lang_word(lang))},
                {"error", Value::code(trail::logged_code(code))}});
  }
}

void drop_summaries_once_written(const Session& session, std::string_view lang, const Clock& clock) {
  if (lang != "zh" && lang != "en") return;
  if (!present(core::contract::minutes::path(session.dir(), lang))) return;
  // The session lock first, then state.json.lock: the order every claim takes.
  auto held = core::contract::lock::acquire(session.lock_path(), clock);
  if (!held) return;
  (void)session.update_state([](State& state) {
    std::erase_if(state.pending_intelligence, [](const Pending& p) { return p.kind == Kind::summary; });
  });
  (void)held->release();
}

Worked not_built_owed(const fs::path&, const Config&, Lang lang, const Clock&) {
  Worked worked;
  (void)trail::take_caused();
  JobResult result = not_built_job(lang);
  worked.outcomes.failed = 1;
  Outcomes::First first;
  first.code = result.failure ? std::string(trail::logged_code(result.failure->code)) : std::string("other");
  if (result.failure) first.which = result.failure->which;
  first.cause = trail::take_caused();
  worked.outcomes.first = std::move(first);
  return worked;
}

Plan plan_now(const std::vector<fs::path>& meetings, const Config& config, Lang lang) {
  const Seams seams = current_seams();
  const bool writes = seams.core_will_write(config);
  Plan plan;
  for (const auto& folder : meetings) {
    auto session = Session::new_from_path(folder);
    if (!session) continue;
    const bool minutes_exist = (seams.written_of(folder) & (written_minutes_zh | written_minutes_en)) != 0;
    bool minutes_to_start = false;
    std::uint32_t to_start = 0;
    for (const Pending& job : seams.sorted_queue(*session, lang.code())) {
      if (job.is_running()) {
        ++plan.running;
        continue;
      }
      const bool blocked = job.kind == Kind::translate && !minutes_exist;
      if (job.tries < 3 && writes && (!blocked || minutes_to_start)) {
        ++to_start;
        if (job.kind == Kind::minutes) minutes_to_start = true;
      } else if (job.kind != Kind::names) {
        plan.left.push_back(Left{job, session->id()});
      }
    }
    if (to_start > 0) plan.to_start.emplace_back(folder, to_start);
  }
  return plan;
}

bool writes_itself(const Config& config) {
  switch (config.intelligence.mode) {
    case IntelligenceMode::byok:
    case IntelligenceMode::harness:
      return true;
    case IntelligenceMode::local: {
      auto files = intel::local_model_files();
      return files && present(files->model) && present(files->server);
    }
    default:
      return false;
  }
}

std::expected<std::uint32_t, core::io::Error> cannot_spawn(const std::vector<std::string>&,
                                                           const std::optional<fs::path>&) {
  return std::unexpected(core::io::Error::make(core::io::Kind::unsupported, "starting a background job is not built"));
}

void warn_child(const std::vector<std::string>& args, const core::io::Error& err) {
  // Only the program's own command words reach the log.
  static constexpr std::array<std::string_view, 5> words{"_run", "_after", "_owed", "_transcripts", "_summary"};
  std::string_view which = "other";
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

std::mutex& seams_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

Seams& seams_slot() {
  static auto* s = new Seams(default_seams());
  return *s;
}

}  // namespace

Seams default_seams() {
  Seams s;
  s.queue_now = stored_queue;
  s.written_of = minutes_written;
  s.summary_in_background = [](std::string_view, std::string_view, Lang driver, const Clock&, const Session&) {
    return not_built_job(driver);
  };
  s.minutes_in_background = [](const fs::path&, std::string_view, const Pending&, Lang lang, const Clock&,
                               const Session&) { return not_built_job(lang); };
  s.run_one = mark_not_run;
  s.sorted_queue = in_order;
  s.drop_done_summaries = drop_summaries_once_written;
  s.work_owed = not_built_owed;
  s.collect_left = plan_now;
  s.core_will_write = writes_itself;
  s.spawn_detached = cannot_spawn;
  s.warn_not_started = warn_child;
  return s;
}

Seams current_seams() {
  std::lock_guard lock(seams_mutex());
  return seams_slot();
}

Seams install_seams(Seams seams) {
  std::lock_guard lock(seams_mutex());
  return std::exchange(seams_slot(), std::move(seams));
}

}  // namespace quorvel::owed
