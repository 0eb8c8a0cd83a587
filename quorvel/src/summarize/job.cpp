/*
 * Takes one prepared job through claiming its place in the meeting's queue, building an answer
 * source for the chosen back end, running the task on it, and turning the outcome into printed
 * sentences or a failure. The claim comes first and stays held through the run; an interruption or
 * a busy local model gives it up, while another failure is recorded on it. The source must be
 * asked what it did before it is destroyed, and the claim ends before the notes are regenerated.
 * Most helpers branch on which alternative the back end variant holds, so a new back end has to be
 * handled in each of them. Messages use the language of the output context, but the name stored
 * with the claim uses the library's.
 */
#include "summarize/job.hpp"

#include <fmt/format.h>

#include "contract/render/wall_text.hpp"
#include "contract/render/zone.hpp"
#include "intel/http.hpp"
#include "intel/label.hpp"
#include "intel/report.hpp"
#include "intelligence/endpoint/forms.hpp"
#include "intelligence/model.hpp"
#include "intelligence/offers/cache.hpp"
#include "intelligence/offers/reading.hpp"
#include "intelligence/queue.hpp"
#include "intelligence/task/agent.hpp"
#include "library/meeting_steps.hpp"
#include "library/sessions.hpp"
#include "log/run_log.hpp"
#include "meeting/follow_up.hpp"
#include "meeting/not_run.hpp"
#include "pending/lines.hpp"
#include "report/failure_reports.hpp"
#include "report/signals.hpp"
#include "report/waiting.hpp"
#include "spawn/spawn.hpp"
#include "strings/duration.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "submit/said.hpp"
#include "summarize/local.hpp"
#include "text/white_space.hpp"
#include "trail/trail.hpp"

namespace quorvel::summarize {

namespace {

using cli::Json;
namespace fs = std::filesystem;
namespace queue = core::intelligence::queue;
namespace task = core::intelligence::task;
namespace sentence = strings::sentence;
namespace say = strings::table::say;
using core::contract::session::GeneratedBy;
using core::contract::session::IntelligenceMode;
using strings::table::text_by_id;

// A setting counts only when it is not blank; its trimmed text is used.
std::optional<std::string> set(const std::optional<std::string>& value) {
  // An absent value, an empty one and one of white space alone all give none; "  abc " gives
  // "abc".
  if (!value) return std::nullopt;
  const auto t = core::text::trim_white_space(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

strings::Lang library_lang(const Config& config) {
  return strings::of_setting(config.default_lang);
}

// Tells the task who to name as the writer: the kind of back end, the agent's id where there is
// one, and the model. For an agent, a blank model setting becomes no model rather than an empty
// name.
core::contract::minutes::Generator writer_of(const Job& job) {
  using Local = Backend::Local;
  if (std::holds_alternative<Local>(job.backend.value))
    return {GeneratedBy::local, std::nullopt, intel::local_model_name()};
  if (const auto* agent = std::get_if<intel::AgentBackend>(&job.backend.value))
    return {GeneratedBy::harness, std::string(agent->row->id), set(job.config.intelligence.model)};
  // Only an endpoint is left here; std::get would throw for a further alternative added without
  // its own branch above.
  const auto& endpoint = std::get<intel::Endpoint>(job.backend.value);
  // Any endpoint mode other than hosted is written down as byok.
  const GeneratedBy mode = endpoint.mode == IntelligenceMode::hosted ? GeneratedBy::hosted : GeneratedBy::byok;
  return {mode, std::nullopt, endpoint.model};
}

// Used for failure reports only. The agent's model comes from agent_choice here, not from the
// trimmed setting that writer_of records.
intel::Who who_for_report(const Job& job) {
  if (const auto* agent = std::get_if<intel::AgentBackend>(&job.backend.value))
    return intel::Who{intel::Who::Agent{std::string(agent->row->id), std::string(agent->row->name),
                                        intel::agent_choice(job.config.intelligence).model}};
  if (const auto* endpoint = std::get_if<intel::Endpoint>(&job.backend.value))
    return intel::Who{intel::Who::Endpoint{core::intelligence::endpoint::host(endpoint->endpoint), endpoint->endpoint,
                                           endpoint->model, intel::key_env_of(job.config)}};
  return intel::Who{intel::Who::Local{}};
}

// What an agent's failed run ended with, as its report words it.
intel::AgentEnd agent_end_of(const task::Source& source) {
  intel::AgentEnd end;
  // The cast is checked because a source supplied by a hook need not be an agent's. Without an
  // agent source or a recorded failure, the end stays at its defaults.
  const auto* agent = dynamic_cast<const task::AgentSource*>(&source);
  if (!agent || !agent->last_failure()) return end;
  namespace harness = core::intelligence::harness;
  const auto& how = agent->last_failure()->value();
  // The failure holds one alternative at a time, so at most one of these three fields is filled;
  // other kinds of failure leave all three untouched.
  if (const auto* refused = std::get_if<harness::Failure::Refused>(&how)) end.refusal = refused->refusal;
  if (const auto* timed_out = std::get_if<harness::Failure::TimedOut>(&how)) end.limit = timed_out->limit;
  if (const auto* other = std::get_if<harness::Failure::Substituted>(&how)) end.ran_on = other->models;
  return end;
}

std::string_view busy_said(Kind kind, strings::Lang lang) {
  switch (kind) {
    case Kind::summary: return text_by_id(lang, sentence::summary_already_being_written);
    case Kind::names: return text_by_id(lang, sentence::names_already_being_guessed);
    // Minutes and translations share this sentence.
    default: return text_by_id(lang, sentence::minutes_already_being_written);
  }
}

// A claim not taken: the job already gone from the queue is answered, the rest fail.
Ended claim_refused(const queue::ClaimError& error, const Job& job, const cli::OutputContext& ctx) {
  const std::string id = job.meeting.id();
  using E = queue::ClaimError;
  // The lock could not be had: the usual locked failure, with its detail replaced by the cause of
  // the lock failure.
  if (const auto* locked = std::get_if<E::Locked>(&error.value())) {
    cli::Failure f = cli::locked(ctx.lang, id);
    f.detail = trail::lock_cause(locked->failure);
    return std::unexpected(std::move(f));
  }
  // Another run holds this job. The locked failure is reused, but its sentence is replaced by one
  // that names the kind of work, followed by who has been on it since when if the mark tells. The
  // detail carries the other process's id.
  if (const auto* busy = std::get_if<E::Busy>(&error.value())) {
    std::string said(busy_said(job.kind, ctx.lang));
    if (auto since = running_since_said(ctx.lang, busy->running)) said = say::two_sentences(ctx.lang, said, *since);
    cli::Failure f = cli::locked(ctx.lang, id);
    f.sentence = said;
    f.print_which = false;
    f.detail = std::to_string(busy->running.pid);
    return std::unexpected(std::move(f));
  }
  // An item no longer in the queue is no failure: the answer is a normal one with "written" false
  // and no sentence.
  if (std::holds_alternative<E::NotQueued>(error.value()))
    return cli::emit_done(ctx, Json{{"lang", job.lang}, {"written", false}}, {});
  // Io is the alternative that remains; std::get throws if ClaimError gains another that is not
  // handled above.
  return std::unexpected(cli::write_failed(ctx.lang, job.meeting.dir(), std::get<E::Io>(error.value()).error));
}

// The agent tool of the job as its source; Ctrl-C ends its run.
std::unique_ptr<task::Source> agent_source(const Job& job, const intel::AgentBackend& agent,
                                           const std::optional<core::log::RunLog>& run_log, const Clock& clock) {
  // Interrupts are caught before the run is set up, because run.stop below relies on that flag to
  // learn of Ctrl-C.
  cli::catch_interrupts();
  if (run_log && intel::effort_left_out(job.config.intelligence, *agent.row))
    run_log->event(clock, "effort_left_out", {{"agent", core::log::Value::code(agent.row->id)}});
  core::intelligence::harness::Settings run;
  // One hour, the limit for everything but a summary, which is cut to 300 seconds below. run_job
  // repeats both numbers when it records a timeout, so change them together.
  run.limit = std::chrono::seconds(3600);
  run.row = agent.row;
  run.program = agent.seen.path;
  run.stop = cli::interrupted;
  run.choice = intel::agent_choice(job.config.intelligence, *agent.row);
  run.path_first = program_folder();
  // What the tool supports of no kept session, no skills and web access, as its offer says.
  namespace offers = core::intelligence::offers;
  // This call takes run.stop too, so the stop function has to be set before it.
  run.switches = offers::switches(*agent.row, agent.seen, offers::cache_dir(), run.stop);
  auto source = std::make_unique<task::AgentSource>(run, agent.seen.version, job.meeting, job.kind, job.lang, clock);
  // A summary must not hold up the next one.
  if (job.kind == Kind::summary) source->within(std::chrono::seconds(300));
  return source;
}

// The files an agent put its hand to, as the library names them.
Json restored_names(const std::vector<fs::path>& paths, const fs::path& library) {
  Json names = Json::array();
  for (const auto& p : paths) {
    // The comparison works on the path text alone and does not touch the disk. With the library at
    // /lib, /lib/a/notes.md becomes a/notes.md, while /etc/x would become ../etc/x and is
    // therefore given by its full path. An empty result means no relative path could be formed,
    // and the full path is used as well.
    const fs::path rel = p.lexically_relative(library);
    names.push_back(rel.empty() || rel.begin()->string() == ".." ? p.string() : rel.string());
  }
  return names;
}

// The same as one list of a sentence.
std::string names_listed(const std::vector<fs::path>& paths, const fs::path& library, strings::Lang lang) {
  std::string list;
  for (const auto& name : restored_names(paths, library)) {
    // The separator goes in only once a name is there, so a single name stands alone and no paths
    // give an empty string.
    if (!list.empty()) list += text_by_id(lang, sentence::list_separator);
    list += name.get<std::string>();
  }
  return list;
}

// An interrupted run: the job is given up, not failed. An endpoint's call
// that Ctrl-C ended fails as a call; the flag tells it was the person.
bool interrupted(const task::Failed& failed, const Backend& backend) {
  // Only a failure of the source can be an interruption; one from another step of the task is
  // recorded as an ordinary failure.
  const auto* source = std::get_if<task::Failed::Source>(&failed.value());
  if (!source) return false;
  // Both conditions are needed: a call can fail by itself without Ctrl-C, and the flag alone does
  // not show that the call was what failed.
  if (std::holds_alternative<intel::Endpoint>(backend.value))
    return std::holds_alternative<task::SourceFailure::Endpoint>(source->failure.value()) && cli::interrupted();
  // Agent and local sources report the interruption themselves through their failure code.
  return source->failure.code() == "interrupted";
}

// Checks the type of the failure as well as its code, so the same code from another kind of source
// does not count.
bool local_busy(const task::Failed& failed) {
  const auto* source = std::get_if<task::Failed::Source>(&failed.value());
  return source && std::holds_alternative<task::SourceFailure::Local>(source->failure.value()) &&
         source->failure.code() == "local_model_busy";
}

// The wording depends on the back end and on whether the job is a summary; every other kind takes
// the minutes wording. An agent is named by its row, an endpoint by its host.
cli::Failure interrupted_failure(const Job& job, strings::Lang lang) {
  std::string said;
  std::string which = "local";
  if (const auto* agent = std::get_if<intel::AgentBackend>(&job.backend.value)) {
    const std::string name(agent->row->name);
    said = job.kind == Kind::summary ? say::agent_stopped_summary(lang, name) : say::agent_stopped_minutes(lang, name);
    which = std::string(agent->row->id);
  } else if (const auto* endpoint = std::get_if<intel::Endpoint>(&job.backend.value)) {
    const std::string host = core::intelligence::endpoint::host(endpoint->endpoint);
    said = job.kind == Kind::summary ? say::agent_stopped_summary(lang, host) : say::agent_stopped_minutes(lang, host);
    // The same split as in writer_of: hosted, or else byok.
    which = endpoint->mode == IntelligenceMode::hosted ? "hosted" : "byok";
  } else {
    said = text_by_id(lang, job.kind == Kind::summary ? sentence::local_model_stopped_summary_unwritten
                                                      : sentence::local_model_stopped_minutes_kept);
  }
  return cli::stopped_by_user_on_stdout(said, which);
}

}  // namespace

std::optional<std::string> running_since_said(strings::Lang lang, const core::contract::session::Running& mark) {
  if (!mark.who) return std::nullopt;
  // A time that does not parse gives no sentence at all, rather than one with a wrong or missing
  // time.
  const auto since = core::clock::parse_rfc3339(mark.since);
  if (!since) return std::nullopt;
  // The stored instant is cut to whole seconds and turned into the local wall time of this
  // computer.
  const auto at = core::contract::render::local_zone().wall(std::chrono::floor<std::chrono::seconds>(*since));
  return say::running_since(lang, *mark.who, core::contract::render::clock_text(at));
}

std::optional<fs::path> program_folder() {
  auto exe = spawn::own_executable();
  // None when the executable's path is unknown or has no parent; agent_source then passes no
  // folder to put first.
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

// The agent's name and the endpoint's host are the same in every language; only the local model's
// name is translated, into the library's language because it is stored with the claim.
std::string owner_text(const Backend& backend, strings::Lang library_lang) {
  if (const auto* agent = std::get_if<intel::AgentBackend>(&backend.value)) return std::string(agent->row->name);
  if (const auto* endpoint = std::get_if<intel::Endpoint>(&backend.value))
    return core::intelligence::endpoint::host(endpoint->endpoint);
  return std::string(text_by_id(library_lang, sentence::the_local_model));
}

void note_not_run(const BackgroundContext& background, std::optional<std::string_view> code,
                  const std::optional<std::string>& who, const Clock& clock) {
  // Three cases record nothing: a typed command, no code, and a code that is not a not-run code.
  // Callers can therefore pass on what they have without checking first.
  if (!background || !code || !owed::not_run_code(*code)) return;
  // An owed item is recorded under its own kind, language and range, so that the entry matches the
  // item in the queue.
  if (const auto* owed_item = std::get_if<Background::Owed>(&background->from)) {
    const Pending& job = owed_item->job;
    owed::run_one(background->meeting, job.kind, job.lang, job.range, false, *code, who, clock);
    return;
  }
  // The other origin is an interval run, which is always a summary without a range, in the
  // interval's own language.
  const auto& interval = std::get<Background::Interval>(background->from);
  owed::run_one(background->meeting, Kind::summary, interval.lang, std::nullopt, true, *code, who, clock);
}

Ended run_job(const Job& job, const cli::OutputContext& ctx, const Clock& clock, const BackgroundContext& background,
              const Hooks& hooks) {
  const strings::Lang main = library_lang(job.config);
  const std::string main_lang(main.code());
  // None when no range was asked for. The same token goes to the claim and to the task, which must
  // both mean the same job.
  const std::optional<std::string> token = job.range ? std::optional(Range::token(*job.range)) : std::nullopt;
  const std::string who = owner_text(job.backend, main);

  const bool local = std::holds_alternative<Backend::Local>(job.backend.value);

  // Nothing has been started yet, so a refusal needs no clean-up. The flag tells the queue that
  // the run comes from an owed item; a typed command and an interval run both pass false.
  auto claim = queue::claim(job.meeting, job.kind, job.lang, token, background && background->is_owed(), who,
                            main_lang, clock);
  if (!claim) {
    // Only a lock or write failure gets a code. For a busy job or one no longer queued it stays
    // empty, and note_not_run then does nothing.
    std::optional<std::string_view> code;
    if (std::holds_alternative<queue::ClaimError::Locked>(claim.error().value())) code = "locked";
    if (std::holds_alternative<queue::ClaimError::Io>(claim.error().value())) code = "cannot_write";
    note_not_run(background, code, who, clock);
    return claim_refused(claim.error(), job, ctx);
  }

  std::optional<core::log::RunLog> run_log;
  // A log that cannot be opened does not stop the job; it runs without one.
  if (auto opened = core::log::RunLog::open(job.meeting.dir())) run_log = std::move(*opened);

  std::unique_ptr<task::Source> source;
  const task::AgentSource* agent_run = nullptr;
  if (hooks.source) {
    // A source from the hook replaces every back end's own, and agent_run stays null, so no file
    // lists are reported for it.
    source = hooks.source(job);
  } else if (const auto* agent = std::get_if<intel::AgentBackend>(&job.backend.value)) {
    source = agent_source(job, *agent, run_log, clock);
    // The cast rests on agent_source building an AgentSource. The pointer does not own it and
    // dangles once the source is reset.
    agent_run = static_cast<const task::AgentSource*>(source.get());
  } else if (local) {
    cli::catch_interrupts();
    // One local job at a time on this computer: a person waits briefly, a background job long.
    const auto wait = job.kind == Kind::summary ? std::chrono::seconds(60)
                      : background              ? std::chrono::seconds(7200)
                                                : std::chrono::seconds(10);
    // Each part's start goes into the claim's mark, where status reads it.
    auto progress = [&claim](const core::intelligence::local::source::Progress& p) {
      // The claim is held by reference, so the source that may call this has to be gone before the
      // claim is moved from or destroyed.
      claim->progress(p.part, p.of, p.eta);
    };
    // A source from the hook gets the wait but not the progress callback, so it leaves no progress
    // in the mark.
    source = hooks.local_source ? hooks.local_source(job, wait)
                                : local_source(std::get<Backend::Local>(job.backend.value).files, job.prompts,
                                               job.meeting.dir(), job.kind, wait, clock, progress);
  } else {
    // Ctrl-C ends the call under way; the job is given up and stays owed.
    cli::catch_interrupts();
    const auto& endpoint = std::get<intel::Endpoint>(job.backend.value);
    // The default transport is given the interrupt flag, which is how Ctrl-C reaches a call under
    // way.
    auto transport = hooks.transport ? hooks.transport : std::make_shared<const intel::Http>(cli::interrupted);
    source = std::make_unique<core::intelligence::model::Http>(transport, endpoint.endpoint, endpoint.model,
                                                               endpoint.key, run_log, job.kind, clock);
  }

  // The ClaimedJob at the end repeats the kind, language and range token given to queue::claim, so
  // that the filing takes that very job off the queue.
  const task::Task t{job.window,
                     job.lang,
                     main_lang,
                     job.kind,
                     job.meeting,
                     job.library,
                     job.prompts,
                     writer_of(job),
                     intel::meeting_label(job.meeting, main),
                     &clock,
                     std::chrono::milliseconds(2'000),
                     core::intelligence::submit::ClaimedJob{job.kind, job.lang, token}};
  // A person waiting on a terminal is told who writes it, since when and for how long
  // (the on-device writer says how far its parts have got instead).
  std::optional<cli::Waiting> waiting;
  if (!local)
    waiting.emplace(ctx, [&job, &main_lang, lang = ctx.lang](std::chrono::seconds waited) -> std::string {
      // Worked out anew at each call, so a change of the local offset during a long wait shows in
      // the line.
      const auto offset = core::contract::render::local_zone().offset_at(
          std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
      // The queue is read again each time, so the line follows the mark as it stands. If it cannot
      // be read, or holds no running row of this kind and language, the text is empty.
      const auto due = core::intelligence::queue::now(job.meeting, main_lang);
      if (!due) return {};
      for (const Pending& row : *due) {
        if (row.kind != job.kind || row.lang != job.lang || !row.is_running()) continue;
        const auto line = pending::running_line(lang, row, main_lang, false, job.config, offset);
        if (!line) return {};
        return *line + " " + say::job_taken_so_far(lang, strings::duration(lang, static_cast<double>(waited.count())));
      }
      return {};
    });
  auto done = task::run(t, *source);
  // The waiting line ends before anything else is printed.
  if (waiting) waiting->end();
  // Called only on success; a failed source is just asked about its end and dropped.
  if (done) source->finished();
  // These lists and the agent's end are taken now because the source is destroyed just below,
  // while the lists are needed for the answer at the very end.
  const std::vector<fs::path> put_back = agent_run ? agent_run->restored() : std::vector<fs::path>{};
  const std::vector<fs::path> changed_elsewhere = agent_run ? agent_run->changed() : std::vector<fs::path>{};
  const std::vector<fs::path> not_restored = agent_run ? agent_run->not_restored() : std::vector<fs::path>{};
  const intel::AgentEnd agent_end = agent_end_of(*source);
  source.reset();  // an agent's scratch folder goes with its source

  if (!done) {
    const task::Failed& failed = done.error();
    // This has to come before the general failure path, which would mark the job as failed
    // although the person stopped it.
    if (interrupted(failed, job.backend)) {
      claim->gave_up();
      return std::unexpected(interrupted_failure(job, ctx.lang));
    }
    const intel::Failing failing{job.meeting, job.cmd, who_for_report(job), agent_end};
    // The model being in use by another job says nothing against this one: the claim is given up
    // instead of failed, and a background run is noted as not run.
    if (local_busy(failed)) {
      claim->gave_up();
      note_not_run(background, "local_model_busy", who, clock);
      return std::unexpected(intel::failure_of(failed, failing, ctx.lang));
    }
    std::optional<std::uint64_t> limit;
    // Only an agent's timeout carries a limit, in seconds: 300 for a summary and 3600 otherwise,
    // the same values agent_source sets.
    if (failed.code() == "agent_timed_out") limit = job.kind == Kind::summary ? 300 : 3600;
    claim->failed(failed.code(), failed.detail(), limit);
    (void)cli::refresh_view(job.meeting, job.config.default_lang, clock);
    // A naming that failed is not tried again by itself.
    if (job.kind == Kind::names) (void)queue::clear(job.meeting, Kind::names, job.lang, std::nullopt);
    return std::unexpected(intel::failure_of(failed, failing, ctx.lang));
  }

  // The claim ends here: the filing already took the job off the queue.
  { auto ended = std::move(*claim); }
  // The task succeeded but filed nothing. This is answered as a success with "written" false and
  // the sentence that nobody spoke.
  if (!done->submitted) {
    const std::string said(text_by_id(ctx.lang, sentence::summary_nobody_spoke));
    return cli::emit_done(ctx, Json{{"lang", job.lang}, {"written", false}}, std::span(&said, 1));
  }
  const auto& filed = *done->submitted;
  // owe_translation stands first in the condition so that it is called for background runs too;
  // only starting another background process is kept to typed commands.
  if (owed::owe_translation(job.meeting, job.config, filed.kind, job.lang) && !background)
    owed::start_in_background(job.meeting, job.config, run_log ? &*run_log : nullptr, clock);
  const cli::MeetingContext meeting{job.library, job.config, job.cmd, job.meeting};
  // The text is already filed and the claim ended, so a failure here is reported without marking
  // the job as failed.
  if (auto regenerated = cli::regenerated(meeting, clock, ctx.lang); !regenerated)
    return std::unexpected(std::move(regenerated.error()));

  std::vector<std::string> said;
  // A translation is announced with the same sentence as minutes; names get one built from what
  // was written.
  switch (job.kind) {
    case Kind::summary: said.emplace_back(text_by_id(ctx.lang, sentence::summary_written)); break;
    case Kind::minutes:
    case Kind::translate: said.emplace_back(text_by_id(ctx.lang, sentence::minutes_written)); break;
    case Kind::names: said.push_back(submit::names_guessed_said(filed.written, ctx)); break;
  }
  for (auto& s : submit::written_said(filed, ctx)) said.push_back(std::move(s));
  Json result{{"lang", job.lang}, {"written", true}};
  // Each of the three file lists adds its key and its sentence only when it has entries, so a
  // reader of the JSON must expect the keys to be absent. They can be filled only for an agent's
  // run.
  if (!put_back.empty()) {
    result["restored"] = restored_names(put_back, job.library);
    said.push_back(say::agent_files_put_back(ctx.lang, names_listed(put_back, job.library, ctx.lang)));
  }
  if (!not_restored.empty()) {
    result["not_restored"] = restored_names(not_restored, job.library);
    said.push_back(say::agent_files_not_restored(ctx.lang, names_listed(not_restored, job.library, ctx.lang)));
  }
  if (!changed_elsewhere.empty()) {
    result["changed_elsewhere"] = restored_names(changed_elsewhere, job.library);
    said.push_back(say::agent_files_changed_elsewhere(ctx.lang, names_listed(changed_elsewhere, job.library, ctx.lang)));
  }
  return cli::emit_done(ctx, result, said);
}

}  // namespace quorvel::summarize
