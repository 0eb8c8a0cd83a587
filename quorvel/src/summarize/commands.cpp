/*
 * Decides what a `summarize` or `minutes` command has to do, then does it. A preparation,
 * `summary_of` or `minutes_of`, checks the arguments and the meeting and ends in one of three
 * values: `Finished` when nothing is left to run, `Refused` with a failure, or a `Job` with its
 * prompts and back end. `finish` acts on that value. The order of the checks matters: needless
 * work is ruled out before anything is queued, and queueing is considered before a back end is
 * chosen.
 */
#include "summarize/commands.hpp"

#include <algorithm>
#include <system_error>

#include "intel/backend.hpp"
#include "intel/report.hpp"
#include "intelligence/agents/table.hpp"
#include "intelligence/harness/folder.hpp"
#include "intelligence/queue.hpp"
#include "intelligence/template.hpp"
#include "library/meeting_steps.hpp"
#include "meeting/ended.hpp"
#include "meeting/prompt_task.hpp"
#include "models/manifest.hpp"
#include "prompt/prompt.hpp"
#include "report/bytes.hpp"
#include "report/failure_reports.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"

namespace quorvel::summarize {

namespace {

using cli::Json;
namespace fs = std::filesystem;
namespace queue = core::intelligence::queue;
namespace render = core::intelligence::render;
namespace template_ = core::intelligence::template_;
namespace sentence = strings::sentence;
namespace say = strings::table::say;
using core::contract::session::IntelligenceMode;
using core::contract::session::RunState;
using strings::table::text_by_id;

std::string library_code(const Config& config) {
  return std::string(strings::of_setting(config.default_lang).code());
}

// What a step that answers at once gave, as the end of a preparation.
Prepared ended(Ended step) {
  if (step) return Finished{*step};
  return Refused{std::move(step.error())};
}

// Serves summaries as well as minutes. A job that is only queued counts as a success, with
// `written` false and `queued` true in the JSON. Without a range, no token is stored and the
// `range` key is left out.
Ended queue_minutes(const cli::MeetingContext& found, Kind kind, std::string_view lang,
                    const std::optional<Range>& range, const cli::OutputContext& ctx, std::string_view said) {
  const std::optional<std::string> token = range ? std::optional(Range::token(*range)) : std::nullopt;
  auto added = queue::add(found.meeting, kind, lang, token, library_code(found.config));
  if (!added) return std::unexpected(cli::write_failed(ctx.lang, found.meeting.dir(), added.error()));
  Json done{{"lang", lang}, {"written", false}, {"queued", true}};
  if (token) done["range"] = *token;
  const std::string sentence_text(said);
  return cli::emit_done(ctx, done, std::span(&sentence_text, 1));
}

// What the local model still has to download, in bytes.
std::uint64_t local_model_bytes() {
  // Without a manifest or its local entries the result is 0, so callers still have a number to put
  // in their message.
  const auto* manifest = core::models::manifest::builtin();
  if (!manifest) return 0;
  auto local = core::models::roles::local(*manifest);
  if (!local) return 0;
  std::uint64_t sum = 0;
  for (const auto* entry : {local->first, local->second}) {
    if (!entry) continue;
    // The archive's size stands in for the sizes of its files, so nothing is counted twice. An
    // entry with a 100-byte archive and another with one file of 30 bytes and one of unknown size
    // sum to 130.
    if (entry->archive_size) {
      sum += *entry->archive_size;
      continue;
    }
    for (const auto& f : entry->files) sum += f.size.value_or(0);
  }
  return sum;
}

// The local model's files when both are on this computer.
std::optional<core::models::roles::LocalFiles> local_files_here() {
  auto files = intel::local_model_files();
  std::error_code ec;
  // With an error_code, `exists` gives false instead of throwing, so a path that cannot be
  // examined counts as absent.
  if (!files || !fs::exists(files->model, ec) || !fs::exists(files->server, ec)) return std::nullopt;
  return *files;
}

std::string models_get_local() { return "quorvel models get --local"; }

// The prompt templates folder holding the kind's template.
[[nodiscard]]
std::expected<fs::path, cli::Failure> prompts_of(Kind kind, const Hooks& hooks, strings::Lang lang) {
  // A hook that is set decides alone: when it fails, its error is returned and the lookup below is
  // not tried.
  if (hooks.prompts_dir) {
    auto dir = hooks.prompts_dir();
    if (dir) return *dir;
    return std::unexpected(intel::prompts_missing(lang, std::nullopt, dir.error()));
  }
  auto dir = template_::prompts_for(kind);
  if (!dir) return std::unexpected(intel::prompts_missing(lang, dir.error()));
  return *dir;
}

struct Chosen {
  Backend backend;
  fs::path prompts;
};

// A job for the on-device writer whose files are not here yet waits for them
// in the queue: what queueing it gave, or nothing when it can run.
std::optional<Ended> queued_for_the_local_model(const cli::MeetingContext& found, Kind kind, std::string_view lang,
                                                const std::optional<Range>& range, const cli::OutputContext& ctx) {
  // Nothing means the caller goes on; a value means it stops with what queueing gave, which may
  // itself be a failure to write the queue.
  if (found.config.intelligence.mode != IntelligenceMode::local || local_files_here()) return std::nullopt;
  return queue_minutes(found, kind, lang, range, ctx,
                       say::local_model_not_downloaded(ctx.lang, cli::human_bytes(local_model_bytes()), models_get_local()));
}

// The library's back end for the job (the local model's files are here when it is the local one).
[[nodiscard]]
std::expected<Chosen, cli::Failure> choose(const cli::MeetingContext& found, Kind kind, strings::Lang lang,
                                           const Hooks& hooks) {
  const auto mode = found.config.intelligence.mode;
  if (mode == IntelligenceMode::local) {
    auto files = local_files_here();
    if (!files)  // removed since the caller looked
      return std::unexpected(cli::model_missing(
          intel::local_model_name(),
          say::local_model_not_downloaded(lang, cli::human_bytes(local_model_bytes()), models_get_local())));
    // The local writer has its own template lookup, and the `prompts_dir` hook is not asked.
    auto prompts = template_::local_prompts_for(kind);
    if (!prompts) return std::unexpected(intel::prompts_missing(lang, prompts.error()));
    return Chosen{Backend{Backend::Local{*files}}, template_::local_dir(*prompts)};
  }
  std::optional<Backend> backend;
  // Any mode but harness takes the endpoint branch. The skill mode does not get here, because both
  // preparations test `for_the_agent` first and then only queue.
  if (mode == IntelligenceMode::harness) {
    auto agent = intel::agent_backend(found.config.intelligence, found.prefix, lang);
    if (!agent) return std::unexpected(std::move(agent.error()));
    backend = Backend{std::move(*agent)};
  } else {
    auto endpoint = intel::endpoint_backend(found.config, found.prefix, lang, hooks.keys);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    backend = Backend{std::move(*endpoint)};
  }
  // Templates come last, so a problem with the agent or the endpoint is reported ahead of a
  // missing template.
  auto prompts = prompts_of(kind, hooks, lang);
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  return Chosen{std::move(*backend), *prompts};
}

// Only queued: the user's own agent writes it.
bool for_the_agent(const Config& config) {
  // Inside a run this holds whatever the mode, so a command given there queues its work and starts
  // no back end.
  return core::intelligence::harness::inside_a_run() || config.intelligence.mode == IntelligenceMode::skill;
}

}  // namespace

Prepared summary_of(const std::optional<std::string>& range_text, const std::string& meeting_text,
                    const std::optional<std::string>& lang_text, const cli::LibraryOption& library,
                    const cli::OutputContext& ctx, const BackgroundContext& background, const Hooks& hooks) {
  auto range = prompt::range_option(Kind::summary, range_text, ctx.lang);
  if (!range) return Refused{std::move(range.error())};
  auto found = cli::library_and_meeting(library, meeting_text, ctx.lang);
  if (!found) return Refused{std::move(found.error())};
  auto lang = cli::lang_option(lang_text, found->config, ctx.lang);
  if (!lang) return Refused{std::move(lang.error())};
  const auto& meeting = found->meeting;
  auto lines = render::spoken(meeting);
  if (!lines) return Refused{cli::package_corrupt(ctx.lang, meeting.id(), lines.error(), "transcript.jsonl")};
  auto summaries = meeting.read_summaries();
  if (!summaries) return Refused{cli::package_corrupt(ctx.lang, meeting.id(), summaries.error(), "summaries.jsonl")};
  // `window` is the stretch to look at now, while `*range` stays as it was given. The queue
  // receives `*range`, so when none was given it stores none, not the window worked out here.
  const std::optional<Range> window = *range ? *range : render::since_last_summary(*lines, *summaries);
  // A line belongs to the stretch it starts in.
  const bool spoken = window && std::any_of(lines->begin(), lines->end(), [&](const auto& l) {
                        // Half-open, so neighbouring stretches never share a line. For 60 to 120,
                        // a line starting at 60 counts, one starting at 120 does not, and neither
                        // does one that starts at 50 and runs on to 70.
                        return window->from <= l.t0 && l.t0 < window->to;
                      });
  // Having no window ends the same way as a silent one: a success with `written` false and nothing
  // queued.
  if (!spoken) {
    const std::string said(text_by_id(ctx.lang, sentence::summary_nobody_spoke));
    return Finished{cli::emit_done(ctx, Json{{"lang", *lang}, {"written", false}}, std::span(&said, 1))};
  }
  if (for_the_agent(found->config))
    return ended(queue_minutes(*found, Kind::summary, *lang, *range, ctx,
                               text_by_id(ctx.lang, sentence::summary_waiting_for_agent)));
  // A person is told the local model cannot run here; a background job stays queued.
  if (!background && found->config.intelligence.mode == IntelligenceMode::local && !intel::local_available())
    return Refused{intel::local_unavailable(ctx.lang)};
  // Missing files end in a success here, for a person as well; `minutes_of` gives a person a
  // failure in the same case.
  if (auto queued = queued_for_the_local_model(*found, Kind::summary, *lang, *range, ctx))
    return ended(std::move(*queued));
  auto chosen = choose(*found, Kind::summary, ctx.lang, hooks);
  if (!chosen) return Refused{std::move(chosen.error())};
  return Job{*range,          window,         found->library,          found->config,
             meeting,         found->prefix,  std::string(*lang),      std::move(chosen->prompts),
             std::move(chosen->backend), Kind::summary};
}

Prepared minutes_of(const std::string& meeting_text, const std::optional<std::string>& lang_text,
                    const cli::LibraryOption& library, const cli::OutputContext& ctx,
                    const BackgroundContext& background, const Hooks& hooks) {
  auto found = cli::library_and_meeting(library, meeting_text, ctx.lang);
  if (!found) return Refused{std::move(found.error())};
  auto lang = cli::lang_option(lang_text, found->config, ctx.lang);
  if (!lang) return Refused{std::move(lang.error())};
  const auto& meeting = found->meeting;
  const std::string id = meeting.id();
  // A state that cannot be read is passed over, and the transcript below decides.
  if (auto state = meeting.read_state()) {
    // The id is quoted for a shell because the sentence shows a command to be typed.
    const std::string stop = found->prefix.say("stop " + strings::as_typed(id));
    if (state->state == RunState::recording)
      return Refused{cli::not_finished(id, say::minutes_while_recording(ctx.lang, stop), true)};
    if (state->state == RunState::finalizing) {
      // Processing left behind by a process that is gone: nothing will finish it unless asked.
      if (lifecycle::recorder_liveness(meeting, *state, core::clock::system()) ==
          core::contract::render::Liveness::left_behind)
        return Refused{cli::not_finished(id, say::retranscribe_interrupted(ctx.lang, stop), true)};
      return Refused{cli::not_finished(id, text_by_id(ctx.lang, sentence::minutes_wait_processing), true)};
    }
  }
  auto lines = render::spoken(meeting);
  if (!lines) return Refused{cli::package_corrupt(ctx.lang, meeting.id(), lines.error(), "transcript.jsonl")};
  // Unlike `summary_of`, where silence is a success, an empty transcript is a failure here.
  if (lines->empty())
    return Refused{{.code = "no_transcript",
                    .which = id,
                    .sentence = text_by_id(ctx.lang, sentence::minutes_nothing_transcribed),
                    .print_which = true,
                    .exit = cli::Exit::not_now}};
  const std::string main = library_code(found->config);
  const queue::Written written = queue::written_of(meeting.dir());

  Kind kind = Kind::minutes;
  std::string job_lang(*lang);
  // `is_owed` guards the `std::get` below, which would throw on an interval job. An owed item
  // brings its own kind and language, and these replace the language option settled above.
  if (background && background->is_owed()) {
    const Pending& item = std::get<Background::Owed>(background->from).job;
    kind = item.kind;
    job_lang = item.lang;
  } else {
    // Without an owed item, the kind follows from the language wanted, the library's language and
    // what is already written. An empty result is refused as having no minutes.
    auto settled = queue::minutes_job(job_lang, main, written);
    if (!settled) return Refused{intel::no_minutes(meeting, found->prefix, ctx.lang)};
    kind = *settled;
  }
  if (kind == Kind::translate) {
    // Looked up here only to learn whether there is a source. The outer result fails when a file
    // cannot be read; the inner one is empty when there is nothing to translate. Testing this
    // before the queue keeps a translation without a source from being queued.
    auto from = render::translation_source(meeting.dir(), job_lang, main);
    if (!from) return Refused{intel::unreadable_file(meeting, from.error().first, from.error().second, ctx.lang)};
    if (!*from) return Refused{intel::no_minutes(meeting, found->prefix, ctx.lang)};
  }
  // With no speaker left unnamed there is nothing to write, so the names item is also cleared from
  // the queue, where it would otherwise stay owed. This precedes the agent test, which would queue
  // it again.
  if (kind == Kind::names && !prompt::unnamed_speakers(meeting)) {
    auto cleared = queue::clear(meeting, Kind::names, job_lang, std::nullopt);
    if (!cleared) return Refused{cli::write_failed(ctx.lang, meeting.dir(), cleared.error())};
    return Finished{cli::emit_done(ctx, Json{{"lang", job_lang}, {"written", false}}, {})};
  }
  if (for_the_agent(found->config))
    return ended(queue_minutes(*found, kind, job_lang, std::nullopt, ctx,
                               text_by_id(ctx.lang, sentence::minutes_waiting_for_agent)));
  if (!background && found->config.intelligence.mode == IntelligenceMode::local && !intel::local_available())
    return Refused{intel::local_unavailable(ctx.lang)};
  if (!background && found->config.intelligence.mode == IntelligenceMode::local && !local_files_here()) {
    // A person is told plainly that the minutes wait for the download.
    auto added = queue::add(meeting, kind, job_lang, std::nullopt, main);
    if (!added) return Refused{cli::write_failed(ctx.lang, meeting.dir(), added.error())};
    const std::optional<std::string> name = intel::local_model_name();
    const std::string said =
        say::minutes_wait_for_the_local_model(ctx.lang, cli::human_bytes(local_model_bytes()), models_get_local());
    // A failure although the job was queued; the `queued` field tells a reader of the JSON so.
    return Refused{
        cli::model_missing(name ? std::optional<cli::Text>(*name) : std::nullopt, said).with_field("queued", true)};
  }
  // A person without the local files was answered just above, so this is the path of background
  // jobs, which end in a success once queued.
  if (auto queued = queued_for_the_local_model(*found, kind, job_lang, std::nullopt, ctx))
    return ended(std::move(*queued));
  auto chosen = choose(*found, kind, ctx.lang, hooks);
  if (!chosen) return Refused{std::move(chosen.error())};
  return Job{std::nullopt,    std::nullopt,   found->library,          found->config,
             meeting,         found->prefix,  job_lang,                std::move(chosen->prompts),
             std::move(chosen->backend), kind};
}

namespace {

// Runs what the preparation gave; a refusal in the background is recorded as not run.
Ended finish(Prepared prepared, const cli::OutputContext& ctx, const Clock& clock, const BackgroundContext& background,
             const Hooks& hooks) {
  if (auto* finished = std::get_if<Finished>(&prepared)) return finished->exit_code;
  if (auto* job = std::get_if<Job>(&prepared)) return run_job(*job, ctx, clock, background, hooks);
  auto& refused = std::get<Refused>(prepared);
  std::optional<std::string> who;
  // Only a missing agent adds a name to the record. `who` stays empty when `name_of` does not know
  // the agent.
  if (refused.failure.code == "agent_missing" && refused.failure.which)
    if (auto name = core::intelligence::agents::name_of(*refused.failure.which)) who = std::string(*name);
  // Has to come before the return, which moves the failure whose code is read here. Failures
  // inside `run_job` have already returned above and are not noted at this point.
  note_not_run(background, refused.failure.code, who, clock);
  return std::unexpected(std::move(refused.failure));
}

}  // namespace

Ended cmd_summarize(const std::optional<std::string>& range, const std::string& meeting,
                    const std::optional<std::string>& lang, const cli::LibraryOption& library,
                    const cli::OutputContext& ctx, const Clock& clock, const BackgroundContext& background,
                    const Hooks& hooks) {
  // The preparation and the run get the same `background` and `hooks`, so both treat the job as
  // the same sort.
  return finish(summary_of(range, meeting, lang, library, ctx, background, hooks), ctx, clock, background, hooks);
}

Ended run_minutes(const std::string& meeting, const std::optional<std::string>& lang,
                  const cli::LibraryOption& library, const cli::OutputContext& ctx, const Clock& clock,
                  const BackgroundContext& background, const Hooks& hooks) {
  return finish(minutes_of(meeting, lang, library, ctx, background, hooks), ctx, clock, background, hooks);
}

}  // namespace quorvel::summarize
