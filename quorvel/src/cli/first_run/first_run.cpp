/*
 * Walks a new user through setup as one sequence of terminal questions: language, terms, way of
 * use, speech model, library and minutes writer. An agreed speech download runs on a second thread
 * while the later questions are asked, and is joined only once those answers are saved. A single
 * output context carries the chosen language, and a single outcome gathers sentences, fields and
 * the exit code for printing at the end. Interrupted or unanswered questions end through one
 * shared stop message, whose wording depends on whether a library exists yet and whether the
 * speech models are in place.
 */
#include "cli/first_run/first_run.hpp"

#include <unistd.h>

#include <atomic>
#include <future>

#include "cli/first_run/library.hpp"
#include "cli/first_run/minutes.hpp"
#include "cli/first_run/permissions.hpp"
#include "cli/first_run/progress.hpp"
#include "cli/first_run/screen.hpp"
#include "cli/first_run/select.hpp"
#include "cli/help_page.hpp"
#include "cli/setup_mode/library_step.hpp"
#include "cli/setup_mode/save.hpp"
#include "cli/startup.hpp"
#include "cli/wrap.hpp"
#include "contract/session/config.hpp"
#include "disk.hpp"
#include "platform.hpp"
#include "report/bytes.hpp"
#include "report/failure_reports.hpp"
#include "report/signals.hpp"
#include "setup/plan.hpp"
#include "setup/progress_file.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::cli::first_run {

namespace {

namespace fs = std::filesystem;
namespace say = strings::table::say;
namespace sentence = strings::sentence;
using core::models::manifest::ModelEntry;
using setup::CommandOutcome;
using strings::table::text_by_id;

void out(std::string_view text) { screen::line(text); }
void prompt(std::string_view text) { screen::prompt(text); }
std::string t(strings::Lang lang, strings::table::Sentence s) { return std::string(text_by_id(lang, s)); }

// Free space on the models folder, or on its nearest parent that exists.
std::optional<std::uint64_t> free_for_models(fs::path folder) {
  std::error_code ec;
  // Climbs towards the root until something exists: for /a/b/models with only /a present, the
  // space is measured on /a. An error from exists counts as absent, so the climb goes on. The
  // parent check ends the loop at the root, which is its own parent.
  while (!folder.empty() && !fs::exists(folder, ec)) {
    if (folder == folder.parent_path()) break;
    folder = folder.parent_path();
  }
  return core::disk::free_bytes(folder);
}

// An empty list counts as in place, because all_of is true for no elements.
bool all_in_place(const std::vector<ModelEntry>& entries) {
  const auto models = core::platform::models_dir();
  return std::all_of(entries.begin(), entries.end(), [&](const ModelEntry& e) { return setup::in_place(e, models); });
}

// Ends the download thread when one runs: it stops at its next check and is waited for.
struct Download {
  // Atomic because the main thread sets it while the download thread polls it through the callback
  // given to the fetch.
  std::atomic<bool> stop{false};
  std::optional<std::future<setup::Fetched>> thread;
  ~Download() { halt(); }
  // The flag must be set before the wait, or the wait would last for the whole download. With no
  // thread, or a future already consumed, only the flag changes, so calling this again does no
  // harm.
  void halt() {
    stop.store(true);
    if (thread && thread->valid()) thread->wait();
  }
};

// The library's settings name the on-device writer.
bool writes_on_device(const fs::path& library) {
  // Settings that can't be read count as not on-device.
  auto config = core::contract::session::Config::read(library);
  return config && config->intelligence.mode == core::contract::session::IntelligenceMode::local;
}

// The local model's outcome in the run's: its models beside the speech models',
// its sentences after theirs, its exit code when the run has none.
void merge_local(CommandOutcome& outcome, CommandOutcome local) {
  // Only "models" survives from the local fields; the rest is dropped when they are reset to an
  // empty object.
  Json models = local.fields.value("models", Json());
  local.fields = Json::object();
  const auto mine = outcome.fields.find("models");
  if (mine != outcome.fields.end() && mine->is_object() && models.is_object()) {
    // Copied key by key so that the speech entries stay: {a} and {b} become {a, b}. A key found in
    // both takes the local value.
    for (const auto& [key, value] : models.items()) (*mine)[key] = value;
  } else if (!models.is_null()) {
    // With no models object in the run to add to, the local value travels whole through the merge
    // below.
    local.fields["models"] = std::move(models);
  }
  outcome.merge(local);
}

}  // namespace

// `made` is empty until the library step has succeeded. From then on the message names the library
// and no longer depends on `why`.
Failure stopped(const OutputContext& ctx, Why why, const std::optional<fs::path>& made,
                const std::vector<ModelEntry>& speech) {
  // The order of the tests matters: end_prompt acts on the screen, so it is called only for an
  // unanswered prompt outside JSON. A blank line is printed when it returns false.
  if (why == Why::no_answer && !ctx.json && !screen::end_prompt()) out("");
  std::string text;
  Fields fields;
  if (!made) {
    text = t(ctx.lang, why == Why::interrupted ? sentence::setup_unfinished : sentence::setup_no_answer);
  } else {
    const std::string shown = utf8_replaced(made->native());
    // Checked at the moment of stopping, so a download that finished in the background just before
    // counts as done.
    text = all_in_place(speech) ? say::setup_stopped_library_made(ctx.lang, shown)
                                : say::setup_stopped_models_left(ctx.lang, shown);
    fields.emplace_back("library", shown);
  }
  return stopped_by_user(text, std::nullopt, fields);
}

// On success the outcome's sentences are replaced by one ready line. On failure they are kept,
// with a headline put in front.
CommandOutcome models_said(CommandOutcome outcome, strings::Lang lang, bool local) {
  if (outcome.exit_code == 0 && !outcome.code) {
    outcome.sentences = {t(lang, local ? sentence::local_model_ready : sentence::speech_model_ready)};
    return outcome;
  }
  const std::string lost(text_by_id(lang, sentence::download_sources_unreachable));
  // The cause is recognised by its text, so the sentences must already be in `lang`; in another
  // language the general failure headline would be chosen.
  const bool network = std::any_of(outcome.sentences.begin(), outcome.sentences.end(),
                                   [&](const std::string& s) { return s.find(lost) != std::string::npos; });
  const auto headline = network ? (local ? sentence::local_model_setup_network_lost : sentence::speech_model_setup_network_lost)
                                : (local ? sentence::local_model_setup_failed : sentence::speech_model_setup_failed);
  outcome.sentences.insert(outcome.sentences.begin(), t(lang, headline));
  return outcome;
}

Ended run(const LibraryOption& option, const OutputContext& start, const core::clock::Clock& clock,
          const manage::ModelsSource& source) {
  OutputContext ctx = start;
  // Worded in the language chosen by then.
  auto failed = [&ctx](Failure failure) -> Ended {
    // `ctx` is captured by reference, so a failure after the language question uses the new
    // language and not the starting one.
    return std::unexpected(in_language(std::move(failure), ctx.lang));
  };
  // Resolved before the first question, so a failure here ends the run with nothing asked or
  // changed.
  auto speech = manage::speech_models(option, source, ctx.lang);
  if (!speech) return failed(speech.error());
  catch_interrupts();
  screen::keep_stdout_for_result(ctx.json);
  Input input = Input::start();
  const auto none = std::optional<fs::path>{};

  // Language: each answer in its own language; the default is the screen's.
  out(t(ctx.lang, sentence::setup_choose_language));
  out(t(ctx.lang, sentence::setup_language_explained));
  const std::vector<select::Choice> languages{{t(strings::Lang::zh, sentence::language_name), {}, {}, {}},
                                              {t(strings::Lang::en, sentence::language_name), {}, {}, {}}};
  auto lang = select::choose(input, ctx.lang, languages, ctx.lang.is_zh() ? 1 : 2);
  if (const auto* why = std::get_if<Why>(&lang)) return failed(stopped(ctx, *why, none, speech->entries));
  // Choices are numbered from 1 in list order: 1 is Chinese, anything else English. Reordering the
  // list means changing this line and the default above.
  ctx.lang = std::get<std::size_t>(lang) == 1 ? strings::Lang::zh : strings::Lang::en;

  // Terms, once per user.
  auto app = app_config_or_failure();
  if (!app) return failed(app.error());
  const std::optional<std::string> terms = *app ? (*app)->terms_accepted : std::nullopt;
  if (!setup::agreed(terms)) {
    out("");
    out(t(ctx.lang, sentence::setup_terms_intro));
    for (const auto& line : terms_links(ctx.lang)) out(line);
    const std::vector<select::Choice> answers{{t(ctx.lang, sentence::setup_agree), {}, {}, {}},
                                              {t(ctx.lang, sentence::setup_disagree), {}, {}, {}}};
    // Passes no default, unlike the other choices, so agreement isn't preselected.
    auto agreed = select::choose(input, ctx.lang, answers, std::nullopt);
    if (const auto* why = std::get_if<Why>(&agreed)) return failed(stopped(ctx, *why, none, speech->entries));
    if (std::get<std::size_t>(agreed) == 2) return failed(terms_not_accepted(sentence::terms_declined, ctx.lang));
    auto accepted = setup::accept_terms(std::nullopt, ctx.lang, clock);
    if (!accepted) return failed(accepted.error());
    for (const auto& s : accepted->sentences) out(s);
  }

  // How the product is used: only setting it up oneself is open.
  out("");
  out(t(ctx.lang, sentence::setup_choose_mode));
  out(t(ctx.lang, sentence::setup_mode_explained));
  const std::vector<select::Choice> uses{
      {t(ctx.lang, sentence::mode_account), {t(ctx.lang, sentence::mode_account_explained)},
       t(ctx.lang, sentence::accounts_not_available), t(ctx.lang, sentence::mode_not_available_yet)},
      {t(ctx.lang, sentence::mode_self), {t(ctx.lang, sentence::mode_self_explained)}, {}, {}}};
  auto use = select::choose(input, ctx.lang, uses, 2);
  if (const auto* why = std::get_if<Why>(&use)) return failed(stopped(ctx, *why, none, speech->entries));

  // The speech model.
  const auto models_dir = core::platform::models_dir();
  const setup::Plan plan = setup::plan(speech->entries, models_dir);
  const bool missing = !plan.missing.empty();
  out("");
  out(t(ctx.lang, missing ? sentence::setup_download_speech_model : sentence::setup_speech_model_ready_heading));
  out(t(ctx.lang, sentence::speech_stays_here));
  for (const auto& [title, body] : {std::pair{sentence::feature_transcribe, sentence::feature_transcribe_explained},
                                    std::pair{sentence::feature_speakers, sentence::feature_speakers_explained},
                                    std::pair{sentence::feature_captions, sentence::feature_captions_explained}}) {
    out("  " + t(ctx.lang, title));
    out("     " + t(ctx.lang, body));
  }
  const std::uint64_t need = setup::bytes_needed(speech->entries, models_dir);
  const auto free = free_for_models(models_dir);
  // Unknown free space doesn't block the download, and neither does an exact fit: needing 3 GB
  // with 3 GB free goes on, with 2 GB free it is refused.
  const bool disk_low = missing && free && *free < need;
  bool wanted = false;
  if (!missing) {
    out(t(ctx.lang, sentence::speech_model_already_here));
  } else if (disk_low) {
    // Records the refused download as failed for lack of disk space. If the progress file can't be
    // opened, setup continues without the record.
    const auto file = setup::progress_path(core::platform::app_data_dir());
    if (auto progress = setup::ProgressFile::begin(file, false))
      progress->finish(setup::Snapshot::State::failed, core::models::download::Cause::disk_low);
    out(say::setup_download_disk(ctx.lang, human_bytes(need)));
  } else {
    // Zero download bytes means the size isn't known, so no figures are shown.
    out(plan.download_bytes > 0
            ? say::setup_download_body(ctx.lang, human_bytes(plan.download_bytes), human_bytes(plan.installed_bytes))
            : t(ctx.lang, sentence::download_size_unknown));
    prompt(t(ctx.lang, sentence::press_return_to_download));
    // Whatever is typed on the line counts as consent; only an interrupt or a missing answer stops
    // here.
    auto line = input.read_line();
    if (const auto* why = std::get_if<Why>(&line)) return failed(stopped(ctx, *why, none, speech->entries));
    wanted = true;
  }

  // Declared ahead of the questions below so that each early return destroys it, which stops and
  // joins the thread. The thread refers to this object and to `source`, so it must not outlive
  // this function.
  Download download;
  if (wanted) {
    // The entries are copied because `speech->entries` is still read on this thread for stop
    // messages. Either the stop flag or a user interrupt ends the fetch.
    download.thread = std::async(std::launch::async, [&download, entries = speech->entries, &source]() mutable {
      return manage::fetch_speech_models(std::move(entries), [&download] { return download.stop.load() || interrupted(); },
                                         source);
    });
  }

  auto step = library(input, option, ctx);
  if (const auto* why = std::get_if<Why>(&step)) return failed(stopped(ctx, *why, none, speech->entries));
  if (const auto* refused = std::get_if<Failure>(&step)) return failed(*refused);
  const LibraryChoice& made = std::get<LibraryChoice>(step);
  // From here a stop passes `made.library`, so the user is told which library already exists.
  const LibraryOption library_made(made.library.string());

  auto writer = minutes::ask(input, ctx.lang, made.library);
  if (const auto* why = std::get_if<Why>(&writer)) return failed(stopped(ctx, *why, made.library, speech->entries));

  CommandOutcome outcome = setup::library_outcome(made, false);
  const auto& choice = std::get<setup_mode::BackendChoice>(writer);
  if (!std::holds_alternative<setup_mode::Nothing>(choice)) {
    auto saved = setup_mode::save_endpoint(choice, library_made, ctx.lang, clock);
    if (!saved) return failed(saved.error());
    outcome.merge(*saved);
  }

  outcome.fields["permissions"] = permissions(ctx.lang).fields.value("permissions", Json::array());

  // Stays false when the disk is low, which also skips the on-device writer's model further down.
  bool speech_ready = !missing;
  if (disk_low) {
    outcome.sentences.push_back(t(ctx.lang, sentence::speech_model_setup_failed));
    outcome.sentences.push_back(say::setup_download_disk(ctx.lang, human_bytes(need)));
    // An exit code set by an earlier step is kept.
    if (outcome.exit_code == 0) outcome.exit_code = code_of(Exit::not_now);
  }

  if (download.thread) {
    auto fetched = progress(*download.thread, ctx);
    // Dropped once the result is in hand, leaving the destructor nothing to wait for.
    download.thread.reset();
    // A missing result is treated like an interrupt.
    if (!fetched || std::holds_alternative<setup::Interrupted>(*fetched))
      return failed(stopped(ctx, Why::interrupted, made.library, speech->entries));
    auto finished = manage::finish_speech_models(*fetched, made.library, ctx, clock);
    if (!finished) return failed(finished.error());
    // Read before the next line moves `finished` away.
    speech_ready = finished->exit_code == 0 && !finished->code;
    outcome.merge(models_said(std::move(*finished), ctx.lang, false));
  }

  // The on-device writer gets its model now, in the foreground, once speech is ready.
  if (speech_ready && writes_on_device(made.library)) {
    if (auto entries = manage::local_model_to_fetch(source); !entries.empty()) {
      const std::string not_downloaded = setup_mode::local_model_not_downloaded_text(ctx.lang);
      const auto fetched = manage::fetch_local_model(std::move(entries), source, ctx);
      if (std::holds_alternative<setup::Interrupted>(fetched))
        return failed(stopped(ctx, Why::interrupted, made.library, speech->entries));
      auto finished = manage::finish_local_model(fetched, ctx);
      if (!finished) return failed(finished.error());
      CommandOutcome local = models_said(std::move(*finished), ctx.lang, true);
      // Removes the earlier note that the model is still to be downloaded, now untrue. The match
      // is on the exact text, so it must happen before the sentences are wrapped.
      if (local.exit_code == 0 && !local.code) std::erase(outcome.sentences, not_downloaded);
      merge_local(outcome, std::move(local));
    }
  }

  // The closing sentence appears only when no step left a nonzero exit code.
  if (outcome.exit_code == 0) outcome.sentences.push_back(t(ctx.lang, sentence::setup_done));
  screen::end_prompt();
  // Its sentences wrapped as the questions were.
  if (!ctx.json)
    for (auto& s : outcome.sentences) s = wrap(s, output_width_of(STDOUT_FILENO), "");
  return setup::print_outcome(outcome, ctx);
}

}  // namespace quorvel::cli::first_run
