#include "owed/seams.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "cli/not_built.hpp"
#include "cli/sessions.hpp"
#include "cli/signals.hpp"
#include "contract/layout.hpp"
#include "contract/lock.hpp"
#include "contract/render/times.hpp"
#include "contract/session/queries.hpp"
#include "intel/backend.hpp"
#include "intel/report.hpp"
#include "intelligence/endpoint/forms.hpp"
#include "intelligence/queue.hpp"
#include "intelligence/task/agent.hpp"
#include "intelligence/template.hpp"
#include "log/machine.hpp"
#include "log/run_log.hpp"
#include "models/local_model.hpp"
#include "spawn/spawn.hpp"
#include "strings/cmd.hpp"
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

using core::intelligence::queue::same_job;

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

std::vector<Pending> in_order(const Seams& seams, const Session& session, std::string_view lang) {
  auto due = seams.queue_now(session, lang);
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

Plan plan_now(const Seams& seams, const std::vector<fs::path>& meetings, const Config& config, Lang lang) {
  const bool writes = seams.core_will_write(config);
  Plan plan;
  for (const auto& folder : meetings) {
    auto session = Session::new_from_path(folder);
    if (!session) continue;
    const bool minutes_exist = (seams.written_of(folder) & (written_minutes_zh | written_minutes_en)) != 0;
    bool minutes_to_start = false;
    std::uint32_t to_start = 0;
    for (const Pending& job : seams.sorted_queue(seams, *session, lang.code())) {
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

// Every finished meeting's owed jobs, one at a time, by the rule of plan_now.
Worked work_all(const Seams& seams, const fs::path& library, const Config& config, Lang lang, const Clock& clock) {
  Worked worked;
  const bool writes = seams.core_will_write(config);
  for (const auto& folder : cli::sessions(library)) {
    auto session = Session::new_from_path(folder);
    if (!session) continue;
    auto state = session->read_state();
    if (!state || state->state == core::contract::session::RunState::recording ||
        state->state == core::contract::session::RunState::finalizing)
      continue;
    bool minutes_ran = false;
    for (const Pending& job : seams.sorted_queue(seams, *session, lang.code())) {
      if (job.is_running() || job.kind == Kind::summary) continue;
      const bool minutes_exist = (seams.written_of(folder) & (written_minutes_zh | written_minutes_en)) != 0;
      const bool blocked = job.kind == Kind::translate && !minutes_exist && !minutes_ran;
      if (cli::interrupted() || !writes || job.tries >= 3 || blocked) {
        if (job.kind != Kind::names) worked.left.push_back(Left{job, session->id()});
        continue;
      }
      (void)trail::take_caused();
      const JobResult result = seams.minutes_in_background(seams, library, folder.string(), job, lang, clock, *session);
      if (job.kind == Kind::minutes && result.exit_code == 0) minutes_ran = true;
      if (result.exit_code == 0) ++worked.done;
      job_outcome(worked.outcomes, seams, result, *session, job.kind, job.lang, job.range, lang.code());
    }
  }
  return worked;
}

core::contract::session::GeneratedBy generated_by(IntelligenceMode mode) {
  return static_cast<core::contract::session::GeneratedBy>(static_cast<int>(mode));
}

// Words naming the meeting for the notes of glossary terms: its title and day.
std::string source_label(const Session& session) {
  auto meta = session.read_meta();
  if (!meta) return {};
  std::string label = std::string(core::contract::session::trim_white_space(meta->title));
  const std::string day = meta->started_at.substr(0, 10);
  if (!day.empty()) label += label.empty() ? day : " " + day;
  return label.empty() ? std::string() : " (" + label + ")";
}

// The library's agent settings refused: reported through the capture as the command would.
JobResult refused_job(const intel::BackendRefusal& refused, Lang lang) {
  auto [code, failure] = cli::run_captured(lang, [&](const cli::OutputContext& ctx) {
    return cli::fail_plain(ctx, refused.exit_code, refused.code, refused.which, refused.sentence);
  });
  return JobResult{code, std::move(failure)};
}

// The agent tool of the library as one job's answer source; Ctrl-C ends its run.
std::expected<std::unique_ptr<core::intelligence::task::Source>, intel::BackendRefusal> agent_job_source(
    const Config& config, const fs::path& library, const Session& session, const Pending& job, Lang lang,
    const Clock& clock) {
  auto backend = intel::agent_backend(config.intelligence, strings::Cmd::of(library), lang);
  if (!backend) return std::unexpected(std::move(backend.error()));
  cli::catch_interrupts();
  core::intelligence::harness::Settings run;
  run.limit = std::chrono::seconds(3600);
  run.row = backend->row;
  run.program = backend->seen.path;
  run.stop = cli::interrupted;
  run.choice = intel::agent_choice(config.intelligence);
  if (auto exe = spawn::own_executable()) run.path_first = exe->parent_path();
  auto source = std::make_unique<core::intelligence::task::AgentSource>(run, backend->seen.version, session, job.kind,
                                                                        job.lang, clock);
  if (job.kind == Kind::summary) source->within(std::chrono::seconds(300));
  return source;
}

// Who a failed job's report names.
intel::Who who_worked(const Config& config) {
  using IntelligenceMode = core::contract::session::IntelligenceMode;
  const auto& i = config.intelligence;
  switch (i.mode) {
    case IntelligenceMode::hosted:
    case IntelligenceMode::byok: {
      const std::string endpoint(core::contract::session::trim_white_space(i.endpoint.value_or("")));
      return intel::Who{intel::Who::Endpoint{core::intelligence::endpoint::host(endpoint), endpoint,
                                             std::string(core::contract::session::trim_white_space(i.model.value_or("")))}};
    }
    case IntelligenceMode::local: return intel::Who{intel::Who::Local{}};
    default: return intel::Who{intel::Who::Agent{i.agent.value_or(""), i.agent.value_or("")}};
  }
}

JobResult failed_job(std::string_view code) {
  return JobResult{1, cli::Captured{std::string(code), std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
}

}  // namespace

void job_outcome(Outcomes& outcome, const Seams& seams, const JobResult& result, const Session& session, Kind kind,
                 std::string_view lang, const std::optional<std::string>& range, std::string_view queue_lang) {
  // Taken whatever the result, so that it is never charged to a later job.
  std::optional<core::log::Cause> cause = trail::take_caused();
  if (result.exit_code == 0) return;
  ++outcome.failed;
  if (outcome.first) return;
  std::optional<std::string> code;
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

JobResult run_job(const Seams& seams, const fs::path& library, const Session& session, const Pending& job,
                  bool queued_only, Lang lang, const Clock& clock) {
  namespace queue = core::intelligence::queue;
  namespace task = core::intelligence::task;
  auto config = Config::read(library);
  if (!config) return failed_job("library_broken");
  const std::string main_lang(lang.code());
  const std::optional<std::string> who(core::contract::session::word(config->intelligence.mode));
  std::unique_ptr<task::Source> source;
  if (config->intelligence.mode == IntelligenceMode::harness && seams.agent_source) {
    auto made = seams.agent_source(*config, library, session, job, lang, clock);
    if (!made) {
      // Not run: the queue says why, and a missing tool costs the job no try.
      if (seams.run_one)
        seams.run_one(session, job.kind, job.lang, job.range, false, made.error().code, who, clock);
      return refused_job(made.error(), lang);
    }
    source = std::move(*made);
  } else if (seams.answer_source) {
    auto [code, refused] = cli::run_captured(lang, [&](const cli::OutputContext& ctx) {
      auto chosen = seams.answer_source(*config, session, job.kind, clock, ctx);
      if (!chosen) return chosen.error();
      source = std::move(*chosen);
      return 0;
    });
    if (code != 0) {
      // The settings keep the job from running: it stays owed, marked with why.
      if (refused)
        seams.run_one(session, job.kind, job.lang, job.range, !queued_only, refused->code, who, clock);
      return JobResult{code, std::move(refused)};
    }
  }
  if (!source) return not_built_job(lang);
  std::optional<JobResult> failure;
  {
    auto claim = queue::claim(session, job.kind, job.lang, job.range, queued_only, who, main_lang, clock);
    if (!claim) {
      if (std::holds_alternative<queue::ClaimError::Busy>(claim.error().value()) ||
          std::holds_alternative<queue::ClaimError::NotQueued>(claim.error().value()))
        return JobResult{};  // another process has it, or it is done
      return failed_job(claim.error().code());
    }
    auto prompts = seams.prompts_dir ? seams.prompts_dir() : std::expected<fs::path, std::string>(std::unexpected(""));
    if (!prompts) {
      claim->failed("prompts_missing", std::nullopt, std::nullopt);
      return failed_job("prompts_missing");
    }
    task::Task t{job.range ? core::intelligence::render::Range::parse(*job.range) : std::nullopt,
                 job.lang,
                 main_lang,
                 job.kind,
                 session,
                 library,
                 *prompts,
                 core::contract::minutes::Generator{generated_by(config->intelligence.mode), std::nullopt, std::nullopt},
                 source_label(session),
                 &clock,
                 std::chrono::milliseconds(2'000),
                 core::intelligence::submit::ClaimedJob{job.kind, job.lang, job.range}};
    auto done = task::run(t, *source);
    if (!done) {
      claim->failed(done.error().code(), done.error().detail(), std::nullopt);
      failure = JobResult{};
      const intel::Failing failing{session, quorvel::strings::Cmd::of(library), who_worked(*config)};
      std::tie(failure->exit_code, failure->failure) = cli::run_captured(
          lang, [&](const cli::OutputContext& ctx) { return intel::report_failed(done.error(), failing, ctx); });
    }
  }  // an open claim ends here
  (void)cli::refresh_view(session, config->default_lang, clock);
  return failure ? std::move(*failure) : JobResult{};
}

Seams default_seams() {
  Seams s;
  s.answer_source = [](const Config& config, const Session& meeting, Kind kind, const Clock& clock,
                       const cli::OutputContext& ctx) {
    return intel::answer_source(intel::Asked{config, meeting, kind, clock, quorvel::strings::Cmd::of(meeting.dir().parent_path()), {}, nullptr}, ctx);
  };
  s.queue_now = stored_queue;
  s.written_of = minutes_written;
  s.agent_source = agent_job_source;
  s.prompts_dir = []() -> std::expected<fs::path, std::string> {
    auto dir = core::intelligence::template_::prompts_dir();
    if (!dir) return std::unexpected(dir.error().message());
    return *dir;
  };
  s.summary_in_background = [](const Seams& seams, std::string_view folder, std::string_view lang, Lang driver,
                               const Clock& clock, const Session& session) {
    const fs::path library = fs::path(folder).parent_path();
    return run_job(seams, library, session, Pending::new_(Kind::summary, std::string(lang), std::nullopt), false,
                   driver, clock);
  };
  s.minutes_in_background = [](const Seams& seams, const fs::path& library, std::string_view, const Pending& job,
                               Lang lang, const Clock& clock, const Session& session) {
    return run_job(seams, library, session, job, true, lang, clock);
  };
  s.run_one = mark_not_run;
  s.sorted_queue = in_order;
  s.drop_done_summaries = drop_summaries_once_written;
  s.work_owed = work_all;
  s.collect_left = plan_now;
  s.core_will_write = intel::core_will_write;
  s.spawn_detached = cannot_spawn;
  s.warn_not_started = warn_child;
  return s;
}

}  // namespace quorvel::owed
