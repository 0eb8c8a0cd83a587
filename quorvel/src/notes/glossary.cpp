/*
 * Lists a library's glossary, or adds or removes one term, and says of listed and added terms
 * whether recognition can use the spelling as a hotword. cmd_glossary picks the path from the
 * parsed action: an added term is built and checked before the library is opened, a removal only
 * trims its spelling, and with no action the terms are listed. The hotword answer rests on a
 * speller built from the configured recogniser's vocabulary, and is made without one when it
 * cannot be built. Success ends in emit_done with JSON and text lines; failures go back to the
 * caller.
 */
#include "notes/glossary.hpp"

#include "models/manifest.hpp"
#include "models/roles.hpp"
#include "models/vocab.hpp"
#include "platform.hpp"
#include "report/failure_reports.hpp"
#include "strings/cmd.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/white_space.hpp"

namespace quorvel::notes {

namespace glossary = core::intelligence::glossary;
namespace hotwords = core::speech::hotwords;
namespace say = strings::table::say;
namespace sentence = strings::sentence;
using cli::Json;
using strings::table::text_by_id;

namespace {

std::string trimmed(std::string_view text) { return std::string(core::text::trim_white_space(text)); }

std::string library_lang(const core::contract::session::Config& config) {
  return std::string(strings::of_setting(config.default_lang).code());
}

// A speller that could not be built goes on as a null pointer, so usable still gives an answer,
// only without the vocabulary.
bool hotword(std::string_view spelling, const std::optional<hotwords::Speller>& speller) {
  return hotwords::usable(spelling, speller ? &*speller : nullptr);
}

cli::Failure bad_glossary(strings::Lang lang, const glossary::Problem& problem) {
  using Kind = glossary::Problem::Kind;
  const bool empty = problem.kind == Kind::empty_spelling;
  // Whatever is not an alias or note problem is laid to the spelling. print_which is then false,
  // because "<spelling>" is a placeholder and not an option that begins with "--".
  const std::string_view which = problem.kind == Kind::bad_alias  ? "--alias"
                                 : problem.kind == Kind::bad_note ? "--note"
                                                                  : "<spelling>";
  return {.code = "bad_glossary",
          .which = which,
          .sentence = text_by_id(lang, empty ? sentence::spelling_empty : sentence::glossary_bar_or_line_break),
          .print_which = which.starts_with("--"),
          .exit = cli::Exit::usage};
}

cli::Ended list(const std::filesystem::path& library, const core::contract::session::Config& config,
                const cli::OutputContext& ctx) {
  auto text = glossary::read(library);
  if (!text)
    return std::unexpected(cli::glossary_unreadable(ctx.lang, text.error()));
  const auto terms = glossary::terms(*text);
  // Built once before the loop, since each build goes through the vocabulary check again.
  const auto speller = hotword_speller(config);
  Json entries = Json::array();
  std::vector<std::string> said;
  const std::string_view separator = text_by_id(ctx.lang, sentence::list_separator);
  for (const auto& t : terms) {
    Json e = Json::object();
    e["spelling"] = t.spelling;
    e["aliases"] = t.aliases;
    e["note"] = t.note ? Json(*t.note) : Json(nullptr);
    e["hotword"] = hotword(t.spelling, speller);
    entries.push_back(std::move(e));
    std::string line = t.spelling;
    if (!t.aliases.empty()) {
      std::string aliases;
      for (const auto& a : t.aliases) {
        if (!aliases.empty()) aliases += separator;
        aliases += a;
      }
      line += " · " + say::check_note(ctx.lang, say::glossary_aliases_label(ctx.lang), aliases);
    }
    // The text line leaves out a note that is only white space, while the JSON above carries the
    // note as it was read.
    if (t.note && !trimmed(*t.note).empty())
      line += " · " + say::check_note(ctx.lang, say::glossary_note_label(ctx.lang), trimmed(*t.note));
    said.push_back(std::move(line));
  }
  // An empty glossary still gives an entries array, with no elements; the text line then names the
  // add command for this library.
  if (terms.empty())
    said.push_back(say::glossary_empty(
        ctx.lang,
        strings::Cmd::of(library).say("glossary add " + std::string(text_by_id(ctx.lang, sentence::placeholder_spelling)))));
  Json out = Json::object();
  out["entries"] = std::move(entries);
  return cli::emit_done(ctx, out, said);
}

}  // namespace

glossary::Term term_of(std::string_view spelling, const std::optional<std::string>& alias,
                       const std::optional<std::string>& note) {
  glossary::Term term;
  term.spelling = trimmed(spelling);
  if (alias) {
    // A copy, because the fullwidth commas are rewritten in it; each takes three bytes in UTF-8,
    // hence the 3 in replace.
    std::string rest = *alias;
    // Both commas cut: the ASCII one and the fullwidth one.
    for (std::size_t at; (at = rest.find("\xef\xbc\x8c")) != std::string::npos;) rest.replace(at, 3, ",");
    // The last piece has no comma after it and is taken before the loop ends. For example "a，
    // b,,c" has become "a, b,,c" by now; the pieces are "a", "b", "" and "c", and the empty one is
    // dropped, which leaves three aliases.
    for (std::size_t start = 0;;) {
      const auto end = rest.find(',', start);
      auto piece = trimmed(std::string_view(rest).substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (!piece.empty()) term.aliases.push_back(std::move(piece));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // A note that is only white space counts as no note and stays unset.
  if (note && !trimmed(*note).empty()) term.note = trimmed(*note);
  return term;
}

// Needs in turn the built-in manifest, a known recogniser, its files with a bpe entry, and a
// vocabulary that passes its check. The first step that fails gives nothing and reports no error,
// so callers must treat the speller as optional.
std::optional<hotwords::Speller> hotword_speller(const core::contract::session::Config& config) {
  const auto* models = core::models::manifest::builtin();
  if (!models) return std::nullopt;
  const auto recognizer = core::models::roles::recognizer_named(config.chosen_recognizer());
  if (!recognizer) return std::nullopt;
  auto files = core::models::roles::recognizer_files(*models, core::platform::models_dir(), *recognizer);
  if (!files || !files->bpe) return std::nullopt;
  auto pieces = core::models::vocab::checked(files->bpe->path, files->bpe->sha256, files->tokens);
  if (!pieces) return std::nullopt;
  return hotwords::Speller(*pieces);
}

cli::Ended cmd_glossary(const cli::LibraryOption& library_option,
                        const std::optional<cli::commands::GlossaryAction>& action, const cli::OutputContext& ctx) {
  using Action = cli::commands::GlossaryAction;
  const auto* add = action ? std::get_if<Action::Add>(&action->value) : nullptr;
  std::optional<glossary::Term> term;
  if (add) {
    // A term that cannot be written is refused before the library is looked at.
    term = term_of(add->spelling, add->alias, add->note);
    if (auto problem = glossary::check(*term)) return std::unexpected(bad_glossary(ctx.lang, *problem));
  }
  auto library = cli::library_or_report(library_option, ctx.lang);
  if (!library) return std::unexpected(std::move(library.error()));
  auto config = cli::open_library(*library, ctx.lang);
  if (!config) return std::unexpected(std::move(config.error()));
  // The library's own language goes to add and remove; ctx.lang only words the replies.
  const std::string lang = library_lang(*config);
  const auto file = glossary::path(*library);

  if (add) {
    auto added = glossary::add(*library, {*term}, lang);
    if (!added) return std::unexpected(cli::write_failed(ctx.lang, file, added.error()));
    // One term was handed to add, so only the first result matters. An empty result is read as
    // "already there", and the spelling from the command line is then reported.
    const bool was_added = !added->empty() && added->front().added;
    const std::string spelling = added->empty() ? term->spelling : added->front().spelling;
    // Asked even when the term was already there, since the JSON carries the hotword answer in
    // both cases.
    const bool usable = hotword(spelling, hotword_speller(*config));
    std::string said;
    if (!was_added)
      said = say::term_there(ctx.lang, spelling);
    else if (usable)
      said = say::term_added(ctx.lang, spelling);
    else
      said = say::two_sentences(ctx.lang, say::term_added(ctx.lang, spelling),
                                text_by_id(ctx.lang, sentence::term_not_for_captions));
    Json out = Json::object();
    out["added"] = was_added;
    out["hotword"] = usable;
    out["spelling"] = spelling;
    return cli::emit_done(ctx, out, std::vector<std::string>{said});
  }
  if (const auto* remove = action ? std::get_if<Action::Remove>(&action->value) : nullptr) {
    const std::string spelling = trimmed(remove->spelling);
    auto removed = glossary::remove(*library, spelling, lang);
    if (!removed) return std::unexpected(cli::write_failed(ctx.lang, file, removed.error()));
    // Taking away a term that is not there is a normal end: removed is false and the sentence says
    // so.
    Json out = Json::object();
    out["removed"] = *removed;
    const std::string said = *removed ? say::term_removed(ctx.lang, spelling) : say::term_not_there(ctx.lang, spelling);
    return cli::emit_done(ctx, out, std::vector<std::string>{said});
  }
  return list(*library, *config, ctx);
}

}  // namespace quorvel::notes
