/*
 * Puts the result of filing an answer into words and JSON. On success, the counts, warnings and
 * dropped parts of a `Submitted` become an ordered list of sentences; on refusal, a `Rejection`
 * becomes one `Failure` whose sentences and problem list are built side by side. Singular and
 * plural are separate table entries, so a count of one branches off on its own. Nothing here
 * changes its input or prints; the caller does that with what comes back.
 */
#include "submit/said.hpp"

#include <algorithm>

#include "intelligence/context.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::submit {

namespace {

using cli::Json;
namespace sub = core::intelligence::submit;
namespace sentence = strings::sentence;
namespace say = strings::table::say;
using strings::table::text_by_id;

// With `whole` set, only a part lost entirely counts. Without it any loss counts, a total one
// included, so callers must ask for the whole case first. `why` defaults to form, so a loss to the
// notes bound goes unseen unless it is asked for.
bool any_of_part(std::span<const sub::Dropped> dropped, sub::DroppedPart part, bool whole,
                 sub::DroppedWhy why = sub::DroppedWhy::form) {
  return std::any_of(dropped.begin(), dropped.end(), [&](const sub::Dropped& d) {
    return d.part == part && d.why == why && (!whole || d.whole());
  });
}

}  // namespace

std::string names_guessed_said(std::uint64_t guessed, const cli::OutputContext& ctx) {
  if (guessed == 0) return std::string(text_by_id(ctx.lang, sentence::no_names_guessed));
  if (guessed == 1) return say::names_guessed_one(ctx.lang, guessed);
  return say::names_guessed(ctx.lang, guessed);
}

std::vector<std::string> written_said(const sub::Submitted& written, const cli::OutputContext& ctx) {
  const auto lang = ctx.lang;
  std::vector<std::string> out;
  if (written.corrections_dropped) out.emplace_back(text_by_id(lang, sentence::corrections_failed_checks));
  // A count of zero adds no sentence, unlike in `names_guessed_said`, where zero has its own.
  if (written.corrected == 1) out.push_back(say::corrected_one(lang, written.corrected));
  if (written.corrected > 1) out.push_back(say::corrected(lang, written.corrected));
  if (written.terms == 1) out.push_back(say::terms_added_one(lang, written.terms));
  if (written.terms > 1) out.push_back(say::terms_added(lang, written.terms));

  const std::span<const sub::Dropped> dropped(written.dropped);
  // A warning on context.json weighs the same as losing all findings, and one on any other file
  // the same as losing all terms. A partial context loss together with a context.json warning
  // therefore gives just `findings_not_added`.
  const bool context_file = std::any_of(written.warnings.begin(), written.warnings.end(),
                                        [](const sub::Warning& w) { return w.file == "context.json"; });
  const bool other_file = std::any_of(written.warnings.begin(), written.warnings.end(),
                                      [](const sub::Warning& w) { return w.file != "context.json"; });
  using P = sub::DroppedPart;
  if (any_of_part(dropped, P::context, true) || context_file)
    out.emplace_back(text_by_id(lang, sentence::findings_not_added));
  else if (any_of_part(dropped, P::context, false))
    out.emplace_back(text_by_id(lang, sentence::findings_partly_not_added));
  // Stands apart from the chain above because a loss to the bound has a different reason and can
  // be told beside a partial loss. A context.json warning skips it, as `findings_not_added` is
  // then already in the list.
  if (any_of_part(dropped, P::context, false, sub::DroppedWhy::notes_bound) && !context_file)
    out.push_back(say::notes_past_bound(lang, core::intelligence::context::notes_cap));
  if (any_of_part(dropped, P::glossary, true) || other_file)
    out.emplace_back(text_by_id(lang, sentence::terms_not_added));
  else if (any_of_part(dropped, P::glossary, false))
    out.emplace_back(text_by_id(lang, sentence::terms_partly_not_added));
  if (any_of_part(dropped, P::background, true))
    out.emplace_back(text_by_id(lang, sentence::background_failed_checks));
  else if (any_of_part(dropped, P::background, false))
    out.emplace_back(text_by_id(lang, sentence::background_partly_not_added));
  return out;
}

std::string_view problem_said(sub::RejectionKind kind, strings::Lang lang) {
  using K = sub::RejectionKind;
  switch (kind) {
    case K::unreadable: return text_by_id(lang, sentence::answer_unreadable);
    case K::shape: return text_by_id(lang, sentence::answer_part_bad_form);
    case K::unknown_sentence: return text_by_id(lang, sentence::answer_unknown_sentence);
    case K::unknown_speaker: return text_by_id(lang, sentence::answer_unknown_speaker);
    case K::bare_speaker: return text_by_id(lang, sentence::answer_speaker_without_braces);
    case K::too_long: return text_by_id(lang, sentence::summary_too_long);
    case K::empty: return text_by_id(lang, sentence::answer_empty);
    case K::only_text: return text_by_id(lang, sentence::correction_changes_more_than_words);
    case K::twice: return text_by_id(lang, sentence::correction_twice);
    case K::not_the_same: return text_by_id(lang, sentence::translation_doesnt_match);
    case K::separator: return text_by_id(lang, sentence::term_bar_or_line_break);
  }
  // Reached only by a kind without a case above, which gets the same general sentence as `shape`.
  // Having no default label lets the compiler warn when a new kind is left out.
  return text_by_id(lang, sentence::answer_part_bad_form);
}

cli::Failure rejected(const sub::Rejection& rejection, strings::Lang lang) {
  // The first problem leads; the others follow, each with its place, so that
  // one round of fixes can mend them all.
  std::vector<std::string> sentences{say::result_rejected(lang, problem_said(rejection.kind, lang))};
  Json problems = Json::array();
  auto add = [&](const sub::Rejection& r) {
    problems.push_back(Json{{"which", r.pointer}, {"kind", sub::code_of(r.kind)}, {"detail", r.detail_text()}});
  };
  add(rejection);
  for (const auto& more : rejection.more) {
    add(more);
    sentences.push_back(std::string(problem_said(more.kind, lang)) + " (" + more.pointer + ")");
  }
  cli::Fields fields;
  // The list includes the first problem, so two further ones make three entries. A lone problem
  // gets no list, since the failure itself already carries its place and detail.
  if (!rejection.more.empty()) fields.emplace_back("problems", std::move(problems));
  return cli::in_sentences(cli::Exit::usage, "bad_result", rejection.pointer, sentences, rejection.detail_text(),
                           std::move(fields));
}

cli::Json warnings_json(std::span<const sub::Warning> warnings) {
  Json out = Json::array();
  for (const auto& w : warnings) out.push_back(Json{{"which", w.file}, {"error", w.code}, {"detail", w.detail}});
  return out;
}

// The reason for a loss is not part of the JSON; it shows only in the sentences of `written_said`.
cli::Json dropped_json(std::span<const sub::Dropped> dropped) {
  Json out = Json::array();
  for (const auto& d : dropped) out.push_back(Json{{"part", sub::code_of(d.part)}, {"which", d.pointer}});
  return out;
}

}  // namespace quorvel::submit
