/*
 * Shows or replaces the context notes of one meeting. Without a document to set, the stored notes
 * are read and printed, and no lock is taken. With one, the text passes through reading, a UTF-8
 * check, parsing and a check of its form, and only a document that passes them all goes on to take
 * the meeting's lock and be written. Each stage returns its own failure, so a rejected document
 * leaves the stored notes as they were.
 */
#include "notes/context.hpp"

#include <unistd.h>

#include "contract/caps.hpp"
#include "contract/lock.hpp"
#include "contract/lock_wait.hpp"
#include "intelligence/context.hpp"
#include "io/file.hpp"
#include "json/strict.hpp"
#include "library/meeting_steps.hpp"
#include "report/failure_reports.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "trail/trail.hpp"

namespace quorvel::notes {

namespace sentence = strings::sentence;
using cli::Json;
using strings::table::text_by_id;

namespace {

// "locked" for the meeting `id` whose lock could not be had, the holder as detail.
cli::Failure lock_failure(strings::Lang lang, std::string_view id, const core::contract::lock::LockError& err) {
  cli::Failure f = cli::locked(lang, id, sentence::processed_elsewhere_wait);
  f.detail = trail::lock_cause(err);
  return f;
}

}  // namespace

cli::Ended cmd_context(const cli::LibraryOption& library, const std::string& meeting_name,
                       const std::optional<std::string>& set, const cli::OutputContext& ctx,
                       const core::clock::Clock& clock) {
  auto found = cli::library_and_meeting(library, meeting_name, ctx.lang);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& meeting = found->meeting;
  namespace context = core::intelligence::context;

  if (!set) {
    auto read = context::read(meeting.dir());
    if (!read) {
      return std::unexpected(cli::notes_unreadable(ctx.lang, read.error()));
    }
    // A meeting with no notes yet is answered with an empty object, so the output has a "context"
    // member either way.
    const Json notes = read->value_or(Json::object());
    Json out = Json::object();
    out["context"] = notes;
    const std::vector<std::string> said{notes.dump(2)};
    return cli::emit_done(ctx, out, said);
  }

  // The document: standard input for "-", else the file, whole and in UTF-8.
  auto text = *set == "-" ? core::io::read_rest(STDIN_FILENO, core::contract::caps::context)
                          : core::io::read_all(*set, core::contract::caps::context);
  // Bad encoding is turned into the same kind of error as a failed read, so the block below
  // reports both as input_missing. The test of text comes first because there is nothing to check
  // after a failed read.
  if (text && !core::text::utf8::valid(*text))
    text = std::unexpected(core::io::Error::make(core::io::Kind::invalid_data, "not UTF-8 text"));
  if (!text) {
    const std::string detail = cli::underneath_why(text.error());
    return std::unexpected(cli::Failure{.code = "input_missing",
                                        .which = *set,
                                        .sentence = text_by_id(ctx.lang, sentence::file_unreadable_or_not_text),
                                        .detail = detail,
                                        .print_which = true,
                                        .exit = cli::Exit::usage});
  }
  auto value = core::json::parse(core::text::trim_white_space(*text));
  if (!value) {
    const std::string which = "line:" + std::to_string(std::max<std::size_t>(1, value.error().line));
    const std::string detail = cli::json_cause(value.error());
    return std::unexpected(cli::Failure{.code = "bad_context",
                                        .which = which,
                                        .sentence = text_by_id(ctx.lang, sentence::notes_part_bad_form),
                                        .detail = detail,
                                        .print_which = true,
                                        .exit = cli::Exit::usage});
  }
  // Valid JSON can still have the wrong form. The first half of the pair says where the problem
  // is, and the second explains it.
  if (auto problem = context::first_problem(*value)) {
    return std::unexpected(cli::Failure{.code = "bad_context",
                                        .which = problem->first,
                                        .sentence = text_by_id(ctx.lang, sentence::notes_part_bad_form),
                                        .detail = problem->second,
                                        .print_which = true,
                                        .exit = cli::Exit::usage});
  }
  // Checked before the lock is waited for; written under it.
  auto lock = core::contract::lock::acquire_patiently(meeting, clock);
  if (!lock) return std::unexpected(lock_failure(ctx.lang, meeting.id(), lock.error()));
  // The result is held until the lock has been released, so a failed write gives the lock back too
  // before it is reported.
  auto written = context::write(meeting.dir(), *value);
  (void)lock->release();
  if (!written) return std::unexpected(cli::write_failed(ctx.lang, meeting.dir(), written.error()));
  Json out = Json::object();
  out["written"] = true;
  const std::vector<std::string> said{std::string(text_by_id(ctx.lang, sentence::notes_saved))};
  return cli::emit_done(ctx, out, said);
}

}  // namespace quorvel::notes
