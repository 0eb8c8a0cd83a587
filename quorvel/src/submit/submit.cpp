/*
 * Files an answer supplied by the caller for one task of a meeting. The arguments are settled
 * first, then the answer is read, checked as UTF-8 and handed to `sub::submit`; only after that
 * succeeds are the translation step and the regeneration of the notes run. Three languages are in
 * play: `ctx.lang` words the messages, `lang` is the one the answer is filed under, and `main` is
 * the library's default.
 */
#include "submit/submit.hpp"

#include <unistd.h>

#include <system_error>

#include "intel/label.hpp"
#include "intel/report.hpp"
#include "intelligence/submit/submit.hpp"
#include "io/file.hpp"
#include "library/meeting_steps.hpp"
#include "meeting/follow_up.hpp"
#include "meeting/prompt_task.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "submit/said.hpp"
#include "text/utf8.hpp"

namespace quorvel::submit {

namespace {

using cli::Json;
namespace fs = std::filesystem;
namespace sub = core::intelligence::submit;
namespace sentence = strings::sentence;
using core::contract::session::Kind;
using strings::table::text_by_id;

// The byte where the text stops being UTF-8; nothing when all of it is.
std::optional<std::size_t> first_bad_byte(std::string_view text) {
  // Offsets count from 0: "ab" followed by a stray 0xFF byte gives 2. Empty text gives nothing.
  std::size_t at = 0;
  while (at < text.size()) {
    auto got = core::text::utf8::decode(text, at);
    if (!got) return at;
    at += got->length;
  }
  return std::nullopt;
}

cli::Failure input_missing(std::string_view which, std::string_view said) {
  return {.code = "input_missing", .which = which, .sentence = said, .print_which = true, .exit = cli::Exit::usage};
}

// The answer, whole and in UTF-8, or why it cannot be read.
[[nodiscard]]
std::expected<std::string, cli::Failure> read_answer(const std::optional<std::string>& file, strings::Lang lang) {
  // A file really named "-" has to be given as "./-" to be opened.
  const bool from_stdin = !file || *file == "-";
  const std::string which = from_stdin ? "-" : *file;
  // Only a regular file is read (a FIFO or a device could block or feed without end), and never past the cap.
  auto text = from_stdin ? core::io::read_rest(STDIN_FILENO, answer_max_bytes)
                         : core::io::read_all(fs::path(*file), answer_max_bytes);
  if (!text) {
    // Only a path can be reported as not found; other failures, those of standard input included,
    // share the general sentence and carry the I/O error.
    if (!from_stdin && text.error().kind() == core::io::Kind::not_found)
      return std::unexpected(input_missing(which, text_by_id(lang, sentence::file_not_found)));
    return std::unexpected(input_missing(which, text_by_id(lang, sentence::file_unreadable_or_not_text)).with_io(text.error()));
  }
  if (auto bad = first_bad_byte(*text)) {
    cli::Failure f = input_missing(which, text_by_id(lang, sentence::file_unreadable_or_not_text));
    f.detail = "not UTF-8 at byte " + std::to_string(*bad);
    f.cause = core::log::Cause::make("not_utf8");
    return std::unexpected(std::move(f));
  }
  // `*text` is an lvalue, so without the move an answer of up to 16 MiB would be copied.
  return std::move(*text);
}

}  // namespace

cli::Ended cmd_submit(const cli::LibraryOption& library, const SubmitArgs& args, const cli::OutputContext& ctx,
                      const core::clock::Clock& clock) {
  // Everything the arguments can get wrong is tested before the answer is read, so a mistyped task
  // fails at once instead of waiting on standard input.
  auto kind = prompt::task_kind(args.task);
  if (!kind) return std::unexpected(prompt::bad_task(args.task, ctx.lang));
  auto range = prompt::range_option(*kind, args.range, ctx.lang);
  if (!range) return std::unexpected(std::move(range.error()));
  auto found = cli::library_and_meeting(library, args.session, ctx.lang);
  if (!found) return std::unexpected(std::move(found.error()));
  auto lang = cli::lang_option(args.lang, found->config, ctx.lang);
  if (!lang) return std::unexpected(std::move(lang.error()));
  auto answer = read_answer(args.file, ctx.lang);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto& meeting = found->meeting;
  const strings::Lang main = strings::of_setting(found->config.default_lang);
  const std::string main_lang(main.code());

  sub::Submission filing;
  filing.kind = *kind;
  filing.lang = std::string(*lang);
  filing.main_lang = main_lang;
  filing.range = *range;
  filing.answer = std::move(*answer);
  filing.mode = sub::GeneratedBy::skill;
  filing.source_label = intel::meeting_label(meeting, main);
  auto filed = sub::submit(meeting, filing, clock);
  if (!filed) {
    // A bad result lies in the answer itself and is told problem by problem; other errors take the
    // shared wording for submit failures.
    if (const auto* bad = std::get_if<sub::SubmitError::BadResult>(&filed.error().value()))
      return std::unexpected(rejected(bad->rejection, ctx.lang));
    const intel::Failing failing{meeting, found->prefix, intel::Who{intel::Who::Local{}}};
    return std::unexpected(intel::submit_failure(filed.error(), failing, ctx.lang));
  }
  (void)owed::owe_translation(meeting, found->config, filed->kind, *lang);
  // The answer is already filed here, so a failure to regenerate is returned without undoing the
  // filing.
  if (auto regenerated = cli::regenerated(*found, clock, ctx.lang); !regenerated)
    return std::unexpected(std::move(regenerated.error()));

  std::vector<std::string> said;
  // Minutes and their translation share one sentence. For names, `written` is the number guessed,
  // and zero still gets a sentence.
  switch (filed->kind) {
    case Kind::summary: said.emplace_back(text_by_id(ctx.lang, sentence::summary_saved)); break;
    case Kind::minutes:
    case Kind::translate: said.emplace_back(text_by_id(ctx.lang, sentence::minutes_saved)); break;
    case Kind::names: said.push_back(names_guessed_said(filed->written, ctx)); break;
  }
  for (auto& s : written_said(*filed, ctx)) said.push_back(std::move(s));
  Json done{{"task", prompt::task_word(filed->kind)},
            {"lang", *lang},
            {"written", filed->written},
            {"cleared", filed->cleared}};
  // With nothing to list, the key is left out instead of holding an empty array.
  if (!filed->warnings.empty()) done["warnings"] = warnings_json(filed->warnings);
  if (!filed->dropped.empty()) done["dropped"] = dropped_json(filed->dropped);
  return cli::emit_done(ctx, done, said);
}

}  // namespace quorvel::submit
