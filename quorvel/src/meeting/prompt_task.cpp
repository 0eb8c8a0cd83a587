/*
 * Turns the task word and the range text of a command line into typed values, or into failures
 * that carry the usage exit and a sentence in the caller's language. The range check takes the
 * kind that the word gave, so the word has to be settled first.
 */
#include "meeting/prompt_task.hpp"

#include "contract/session/record.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::prompt {

namespace sentence = strings::sentence;
using strings::table::text_by_id;

std::optional<Kind> task_kind(std::string_view word) {
  if (word == "summary") return Kind::summary;
  if (word == "minutes") return Kind::minutes;
  if (word == "translate") return Kind::translate;
  if (word == "names") return Kind::names;
  return std::nullopt;
}

std::string_view task_word(Kind kind) { return core::contract::session::word(kind); }

cli::Failure bad_task(std::string_view word, strings::Lang lang) {
  return {.code = "bad_task", .which = word, .sentence = text_by_id(lang, sentence::task_bad_value), .exit = cli::Exit::usage};
}

std::expected<std::optional<Range>, cli::Failure> range_option(Kind kind, const std::optional<std::string>& value,
                                                               strings::Lang lang) {
  if (!value) return std::nullopt;
  // The kind is judged before the text: a malformed range given with minutes is told that ranges
  // belong to summaries, not that its form is wrong. An absent range passes for every kind.
  if (kind != Kind::summary)
    return std::unexpected(cli::Failure{.code = "bad_range",
                                        .which = "--range",
                                        .sentence = text_by_id(lang, sentence::range_only_for_summary),
                                        .print_which = true,
                                        .exit = cli::Exit::usage});
  auto range = Range::parse(*value);
  if (!range)
    return std::unexpected(cli::Failure{
        .code = "bad_range", .which = *value, .sentence = text_by_id(lang, sentence::range_bad_form), .exit = cli::Exit::usage});
  return range;
}

}  // namespace quorvel::prompt
