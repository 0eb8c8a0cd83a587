/*
 * Turns the failure of a minutes job into one cli::Failure with its code, sentence, detail and
 * exit. failure_of is the entry for a finished job and splits on whether rendering, submitting or
 * the source failed. Source failures split again into endpoint, local model and agent, each worded
 * with what Failing says about who did the work. The small builders for missing prompts,
 * unreadable files and absent minutes are shared by the render and submit paths.
 */
#include "intel/report.hpp"

#include <array>

#include "intel/backend.hpp"
#include "intel/offered.hpp"
#include "intelligence/agents/table.hpp"
#include "intelligence/queue.hpp"
#include "library/meeting_steps.hpp"
#include "report/failure_reports.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"
#include "trail/trail.hpp"

namespace quorvel::intel {

namespace {

namespace task = core::intelligence::task;
namespace submit = core::intelligence::submit;
namespace say = strings::table::say;
namespace sentence = strings::sentence;
using strings::table::text_by_id;

// Builds up to two sentences: what went wrong at the host, then the service's own words when a
// quotable line exists. Bad keys and bad models also get a setup command.
cli::Failure endpoint_failed(const task::SourceFailure::Endpoint& e, const Who::Endpoint& who, const Failing& job,
                             strings::Lang lang) {
  const std::string quoted = core::intelligence::queue::quote_line(task::SourceFailure(e).said().value_or("")).value_or("");
  std::string main;
  if (e.code == "unreachable") main = say::call_unreachable(lang, who.host);
  else if (e.code == "bad_key") main = say::call_bad_key(lang, who.host, byok_setup_command(job.cmd, lang, who.endpoint, who.model, who.key_env));
  else if (e.code == "bad_model")
    main = say::call_bad_model(lang, who.host, who.model,
                               byok_setup_command(job.cmd, lang, who.endpoint, std::nullopt, who.key_env));
  else main = say::call_failed(lang, who.host);
  std::vector<std::string> sentences{std::move(main)};
  if (!quoted.empty()) sentences.push_back(say::service_said(lang, quoted));
  // The three codes with their own wording pass through; any other is reported as "failed", in
  // step with the last branch above.
  return cli::in_sentences(cli::Exit::service, e.code == "unreachable" || e.code == "bad_key" || e.code == "bad_model" ? e.code : "failed",
                           who.host, sentences, quoted);
}

// The general failure is the default, and only the busy and timed-out codes replace both code and
// text. The two must change together, since the timed-out text says the minutes were kept while
// the others say nothing was written.
cli::Failure local_failed(const task::SourceFailure::Local& l, strings::Lang lang) {
  std::string_view code = "local_model_failed";
  auto text = sentence::local_model_failed_nothing_written;
  if (l.code == "local_model_busy") {
    code = l.code;
    text = sentence::local_model_busy_nothing_written;
  } else if (l.code == "local_model_timed_out") {
    code = l.code;
    text = sentence::local_model_timed_out_minutes_kept;
  }
  // Without words from the model, the reported code serves as the detail, so the detail does not
  // depend on l.said being set.
  const std::string detail = l.said.value_or(std::string(code));
  return {.code = code, .which = "local", .sentence = text_by_id(lang, text), .detail = detail, .exit = cli::Exit::service};
}

// The offer-refusal of the choice the tool turned down, named without the choice.
agents::OfferRefusal offer_refusal_of(core::intelligence::agents::Refusal refusal) {
  using R = core::intelligence::agents::Refusal;
  switch (refusal) {
    case R::no_model: return {0, {}};
    case R::no_effort: return {1, {}};
    case R::model_with_effort: return {2, {}};
    case R::unsafe_model: return {3, {}};
    case R::unsafe_effort: return {4, {}};
  }
  return {1, {}};
}

// Each way an agent's run ends has its own sentence and code; the tool's own
// words, when it left any, follow.
cli::Failure agent_failed(const task::SourceFailure::Agent& a, const Who::Agent& who, const Failing& job,
                          strings::Lang lang) {
  // An absent message and one that gives no quotable line both end as an empty string, which the
  // branches below read as "the tool said nothing".
  const std::string quoted = a.said ? core::intelligence::queue::quote_line(*a.said).value_or("") : std::string();
  const std::string other_way = job.cmd.say("setup --mode skill");
  std::string main;
  std::string which = who.id;
  cli::Exit exit = cli::Exit::service;
  const AgentEnd& end = job.agent_end;
  const core::intelligence::agents::Row* row = core::intelligence::agents::row(who.id);
  // The order of these branches is the priority of the explanations. A refused option, a known
  // time limit and a substituted model are more specific than the plain codes after them, and each
  // needs its detail in AgentEnd. A code without that detail falls through to the general wording.
  if (a.code == "bad_config" && end.refusal && row) {
    const auto refusal = offer_refusal_of(*end.refusal);
    // The empty choice means a refused model or effort is worded without its value; AgentEnd
    // carries just the kind of refusal.
    main = agents::offer_refusal_text(*row, refusal, {}, lang);
    // The setting at fault replaces the agent's id as `which`, and the exit becomes a usage error,
    // because the user's configuration has to change.
    which = refusal.kind == 0 || refusal.kind == 3 ? "intelligence.model" : "intelligence.effort";
    exit = cli::Exit::usage;
  } else if (a.code == "agent_timed_out" && end.limit) {
    // Seconds round up to whole minutes: 90 gives (90 + 59) / 60 = 2, and 60 gives 119 / 60 = 1.
    const auto minutes = static_cast<std::uint64_t>((end.limit->count() + 59) / 60);
    main = say::two_sentences(lang, say::agent_timed_out(lang, who.name, minutes),
                              text_by_id(lang, sentence::run_again));
  } else if (end.ran_on) {
    // This branch does not look at the code: a run on another model is explained that way even if
    // it also ended as "not_submitted".
    main = say::agent_substituted(lang, who.name, who.model.value_or(""), *end.ran_on,
                                  job.cmd.say("setup --mode harness --agent " + who.id));
  } else if (a.code == "not_submitted") {
    main = say::agent_not_submitted(lang, who.name);
  } else if (!quoted.empty()) {
    // The two general sentences differ because the tool's own words follow the first one as a
    // second sentence, added below.
    main = say::agent_failed_said(lang, who.name, other_way);
  } else {
    main = say::agent_failed(lang, who.name, other_way);
  }
  std::vector<std::string> sentences{std::move(main)};
  if (!quoted.empty()) sentences.push_back(say::agent_said(lang, who.name, quoted));
  return cli::in_sentences(exit, a.code, which, sentences, quoted);
}

}  // namespace

cli::Failure prompts_missing(strings::Lang lang, std::optional<std::string> which, std::string detail) {
  return {.code = "prompts_missing",
          .which = which ? std::optional<cli::Text>(*which) : std::nullopt,
          .sentence = text_by_id(lang, sentence::prompts_missing),
          .detail = std::move(detail),
          .exit = cli::Exit::failed};
}

// Picks the file to name and hands over to the other overload. A template that was not found has
// no single file, so the first path tried is named, and `which` stays empty when none was tried.
cli::Failure prompts_missing(strings::Lang lang, const core::intelligence::template_::TemplateError& error) {
  std::optional<std::string> which;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (!std::is_same_v<E, core::intelligence::template_::TemplateError::NotFound>) which = e.file.string();
        else if (!e.tried.empty()) which = e.tried.front().string();
      },
      error.value());
  return prompts_missing(lang, std::move(which), error.message());
}

cli::Failure unreadable_file(const core::contract::session::Session& meeting, std::string_view file,
                             const core::io::Error& error, strings::Lang lang) {
  return cli::package_corrupt(lang, meeting.id(), error, file);
}

cli::Failure no_minutes(const core::contract::session::Session& meeting, const strings::Cmd& cmd, strings::Lang lang) {
  const std::string id = meeting.id();
  // The suggested command passes the id through as_typed, so that it can be typed back at a shell.
  const std::string sentence = say::no_minutes_to_translate(lang, cmd.say("minutes " + strings::as_typed(id)));
  return {.code = "no_minutes", .which = id, .sentence = sentence, .exit = cli::Exit::not_now};
}


// Tries the template and file alternatives in turn; whatever remains is reported as missing
// minutes. A new alternative in RenderError would therefore land in that last return unless it
// gets its own branch.
cli::Failure render_failure(const core::intelligence::render::RenderError& error, const Failing& job,
                            strings::Lang lang) {
  using R = core::intelligence::render::RenderError;
  if (auto* t = std::get_if<R::Template>(&error.value())) return prompts_missing(lang, t->error);
  if (auto* f = std::get_if<R::File>(&error.value())) {
    // The notes and the glossary have reports of their own; other files count as a damaged meeting
    // package.
    if (f->name == "context.json") return cli::notes_unreadable(lang, f->error);
    if (f->name == "glossary.md") return cli::glossary_unreadable(lang, f->error);
    return unreadable_file(job.meeting, f->name, f->error, lang);
  }
  return no_minutes(job.meeting, job.cmd, lang);
}


// Dispatches at compile time on the alternative held. The final else takes each alternative not
// named above it, so a new SubmitError kind would compile and be reported as a meeting in use.
cli::Failure submit_failure(const submit::SubmitError& error, const Failing& job, strings::Lang lang) {
  using S = submit::SubmitError;
  const std::string id = job.meeting.id();
  return std::visit(
      [&](const auto& e) -> cli::Failure {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, S::Locked>) {
          // The usual locked report is kept, with its detail replaced by the cause of this
          // particular lock failure.
          cli::Failure f = cli::locked(lang, id);
          f.detail = trail::lock_cause(e.failure);
          return f;
        } else if constexpr (std::is_same_v<E, S::PackageCorrupt>) {
          return unreadable_file(job.meeting, e.file, e.error, lang);
        } else if constexpr (std::is_same_v<E, S::NoMinutes>) {
          return no_minutes(job.meeting, job.cmd, lang);
        } else if constexpr (std::is_same_v<E, S::CannotWrite>) {
          return cli::cannot_write(lang, job.meeting.dir(), e.error);
        } else if constexpr (std::is_same_v<E, S::BadResult>) {
          const std::string detail = e.rejection.detail_text();
          return {.code = "bad_result",
                  .which = e.rejection.pointer,
                  .sentence = text_by_id(lang, sentence::answer_failed_checks),
                  .detail = detail,
                  .exit = cli::Exit::service};
        } else {
          // The claim was taken over: another process works on this job now.
          return {.code = error.code(), .which = id, .sentence = text_by_id(lang, sentence::meeting_in_use), .exit = cli::Exit::meeting};
        }
      },
      error.value());
}


cli::Failure failure_of(const task::Failed& failed, const Failing& job, strings::Lang lang) {
  using F = task::Failed;
  if (auto* r = std::get_if<F::Render>(&failed.value())) return render_failure(r->error, job, lang);
  if (auto* s = std::get_if<F::Submit>(&failed.value())) return submit_failure(s->error, job, lang);
  // Render and submit are ruled out above, so std::get relies on the source alternative being the
  // one left and would throw on another.
  const task::SourceFailure& source = std::get<F::Source>(failed.value()).failure;
  cli::Failure f = [&] {
    if (auto* e = std::get_if<task::SourceFailure::Endpoint>(&source.value())) {
      // When `who` does not match the kind of failure, an empty value is used, so the report still
      // comes out, with blank names.
      const auto* who = std::get_if<Who::Endpoint>(&job.who.value);
      return endpoint_failed(*e, who ? *who : Who::Endpoint{}, job, lang);
    }
    if (auto* l = std::get_if<task::SourceFailure::Local>(&source.value())) return local_failed(*l, lang);
    const auto* who = std::get_if<Who::Agent>(&job.who.value);
    return agent_failed(std::get<task::SourceFailure::Agent>(source.value()), who ? *who : Who::Agent{}, job, lang);
  }();
  // Set once here for all three kinds of source, so the builders above leave the cause alone.
  f.cause = source.cause();
  return f;
}

}  // namespace quorvel::intel
