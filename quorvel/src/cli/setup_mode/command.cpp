/*
 * Runs one setup command from its parsed options to the printed result. A library move is handled
 * first and returns by itself; a setup with nothing else to do goes to the interactive first run.
 * Otherwise the terms, the back end and then the library are settled, and the steps that act add
 * their fields and sentences to one outcome. The failure helper and the steps share a local
 * context whose language can change on the way, so the order of the steps also decides the
 * language of the messages.
 */
#include "cli/setup_mode/command.hpp"

#include "cli/first_run/first_run.hpp"
#include "cli/setup_mode/library_step.hpp"
#include "cli/setup_mode/run.hpp"
#include "cli/setup_mode/save.hpp"
#include "cli/setup_mode/terms.hpp"
#include "cli/startup.hpp"
#include "contract/session/config.hpp"
#include "library/library.hpp"
#include "move_library/move_library.hpp"
#include "report/failure_reports.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"

namespace quorvel::setup {

namespace {

using core::contract::session::Config;
namespace say = strings::table::say;
using strings::table::text_by_id;

// The stored acceptance, or why the app config cannot be read.
[[nodiscard]]
std::expected<std::optional<std::string>, cli::Failure> stored_terms() {
  // With no app config the result is an empty acceptance, not a failure; just a read error ends
  // the command here.
  auto app = cli::app_config_or_failure();
  if (!app) return std::unexpected(std::move(app.error()));
  if (!*app) return std::optional<std::string>{};
  return (*app)->terms_accepted;
}

}  // namespace

cli::Ended cmd_setup(const cli::commands::SetupArgs& args, bool own_library, const cli::OutputContext& start_ctx,
                     const core::clock::Clock& clock, const cli::manage::ModelsSource& models) {
  // A copy, because the language changes on the way: first to --lang, later to that of a library
  // made or adopted.
  cli::OutputContext ctx = start_ctx;
  // Worded in the language the command speaks by then, which --lang or the library may have changed.
  auto failed = [&ctx](cli::Failure failure) -> cli::Ended {
    return std::unexpected(cli::in_language(std::move(failure), ctx.lang));
  };
  if (args.move_library) {
    // A library made here and one moved away cannot be the same command.
    if (own_library) {
      const std::string sentence =
          say::two_sentences(ctx.lang, say::conflicting_arguments(ctx.lang, "--move-library", "--library"),
                             say::see_help(ctx.lang, "quorvel setup --help"));
      return failed(cli::usage("--library", sentence));
    }
    // The move needs the terms too: without a stored agreement the command must carry
    // --accept-terms, and that is recorded before the move is tried.
    const auto stored = stored_terms();
    if (!stored) return failed(stored.error());
    if (!agreed(*stored) && !args.accept_terms)
      return failed(cli::terms_not_accepted(strings::sentence::terms_not_accepted, ctx.lang));
    if (args.accept_terms) {
      if (auto accepted = accept_terms(*stored, ctx.lang, clock); !accepted) return failed(accepted.error());
    }
    const cli::LibraryOption in_use =
        args.library ? cli::LibraryOption(args.library->string()) : cli::LibraryOption(std::nullopt);
    auto moved = move_library::cmd_move_library(in_use, args.move_library->string(), args.confirm, ctx);
    if (!moved) return failed(std::move(moved.error()));
    return moved;
  }

  const cli::LibraryOption library_text =
      args.library ? cli::LibraryOption(args.library->string()) : cli::LibraryOption(std::nullopt);
  std::optional<strings::Lang> lang;
  std::optional<std::filesystem::path> in_use;
  if (args.lang) {
    lang = strings::Lang::exactly(*args.lang);
    if (!lang)
      return failed({.code = "bad_lang",
                     .which = *args.lang,
                     .sentence = text_by_id(ctx.lang, strings::sentence::lang_only_zh_or_en),
                     .exit = cli::Exit::usage});
    // The library in use is looked up before any write, so --lang for a library that cannot be
    // found fails with nothing changed. A library this command makes gets its language through
    // choose_library instead.
    if (!own_library) {
      auto found = cli::library_or_report(library_text, ctx.lang);
      if (!found) return failed(found.error());
      in_use = *found;
    }
    ctx.lang = *lang;
  }
  // A --library given before the command word still leaves the setup bare and names the library to
  // start from. A stray option such as --model does not: given_flags lists it, and setup_mode::run
  // refuses it for want of --mode.
  const bool bare = !args.lang && !own_library && !args.mode && !args.accept_terms &&
                    cli::setup_mode::given_flags(args).empty();
  if (bare) return cli::first_run::run(library_text, ctx, clock, models);

  const auto stored = stored_terms();
  if (!stored) return failed(stored.error());
  const auto& terms = *stored;
  if (!agreed(terms) && !args.accept_terms)
    return failed(cli::terms_not_accepted(strings::sentence::terms_not_accepted, ctx.lang));

  // Every question, test and check of the back end comes before the first write.
  const cli::setup_mode::BackendChoice back_end = cli::setup_mode::run(args, library_text, own_library, ctx);
  if (const auto* refused = std::get_if<cli::setup_mode::Failed>(&back_end)) return failed(refused->failure);

  std::optional<cli::LibraryChoice> choice;
  if (own_library) {
    // own_library implies that args.library is set, which the dereference relies on. Choosing
    // comes before accept_terms, so a refused library leaves the terms unrecorded.
    auto chosen = cli::choose_library(*args.library, lang, ctx.lang);
    if (!chosen) return failed(chosen.error());
    choice = *chosen;
  }

  CommandOutcome outcome;
  if (args.accept_terms) {
    auto accepted = accept_terms(terms, ctx.lang, clock);
    if (!accepted) return failed(accepted.error());
    outcome.merge(*accepted);
  }
  if (choice) {
    ctx.lang = choice->language;
    outcome.merge(library_outcome(*choice, true));
  }
  if (lang && !own_library && in_use) {
    const auto config = Config::read(*in_use);
    const std::string code(lang->code());
    // A config that cannot be read counts as a different language and is written too. With zh
    // stored and --lang zh, the write and the rewriting of the notes are both skipped, yet the
    // step below still reports the language.
    if (!config || config->default_lang != code) {
      if (auto written = cli::set_default_lang(*in_use, !lang->is_zh()); !written)
        return failed(cli::cannot_write(ctx.lang, *in_use, written.error()));
      cli::rewrite_notes_in_language(*in_use);
    }
    CommandOutcome step;
    step.fields["library"] = cli::utf8_replaced(in_use->native());
    step.fields["config"] = cli::utf8_replaced(Config::path(*in_use).native());
    step.fields["lang"] = code;
    step.sentences.emplace_back(text_by_id(*lang, strings::sentence::library_now_in_other_language));
    outcome.merge(step);
  }
  // A library chosen by this command is passed on by the path choose_library settled on, not the
  // text typed. A finished --test also comes through here, and save_endpoint hands its outcome
  // back without writing.
  if (!std::holds_alternative<cli::setup_mode::Nothing>(back_end)) {
    const cli::LibraryOption target = choice ? cli::LibraryOption(choice->library.string()) : library_text;
    auto saved = cli::setup_mode::save_endpoint(back_end, target, ctx.lang, clock);
    if (!saved) return failed(saved.error());
    outcome.merge(*saved);
  }
  return print_outcome(outcome, ctx);
}

}  // namespace quorvel::setup
