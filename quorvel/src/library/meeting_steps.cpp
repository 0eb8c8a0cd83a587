/*
 * Turns a command's options into a MeetingContext and supplies the checks and the refresh that
 * surround a change to that meeting. library_and_meeting goes from the library to its settings to
 * the meeting and hands back the first Failure it meets. records_readable and notes_writable are
 * asked before a change, regenerated after it. Errors from the layers below leave here as a
 * Failure worded in the language passed in.
 */
#include "library/meeting_steps.hpp"

#include <functional>
#include <utility>

#include <fmt/format.h>

#include "contract/session/manifest.hpp"
#include "contract/session/record.hpp"
#include "contract/session/record_files.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "contract/view/regenerate.hpp"
#include "library/sessions.hpp"
#include "log/cause.hpp"
#include "report/failure_reports.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::cli {

namespace fs = std::filesystem;
using strings::table::text_by_id;

std::expected<MeetingContext, Failure> library_and_meeting(const LibraryOption& library_option,
                                                           const std::optional<std::string>& meeting,
                                                           strings::Lang lang) {
  // Copies, because the arguments are const and a meeting given as a path may choose the library.
  // library_of_path therefore has to run before the library is looked up.
  LibraryOption library_text = library_option;
  std::optional<std::string> name = meeting;
  if (name) library_of_path(library_text, *name);
  auto library = library_or_report(library_text, lang);
  if (!library) return std::unexpected(library.error());
  auto config = open_library(*library, lang);
  if (!config) return std::unexpected(config.error());
  // find_session needs this prefix to word its failures, so it is built before the search and
  // moved into the context after it.
  strings::Cmd prefix = strings::Cmd::of(*library);
  auto found = find_session(*library, name, prefix, lang);
  if (!found) return std::unexpected(found.error());
  return MeetingContext{*library, std::move(*config), std::move(prefix), std::move(found->session)};
}

std::expected<std::string_view, Failure> lang_option(const std::optional<std::string>& lang,
                                                     const core::contract::session::Config& config,
                                                     strings::Lang said_in) {
  // Without --lang the library's default_lang decides, and of_setting turns it into a language
  // with no failure to report. A --lang that was given has to match exactly; it never falls back
  // to the setting.
  if (!lang) return strings::of_setting(config.default_lang).code();
  if (auto given = strings::Lang::exactly(*lang)) return given->code();
  return std::unexpected(Failure{.code = "bad_lang",
                                 .which = *lang,
                                 .sentence = text_by_id(said_in, strings::sentence::lang_only_zh_or_en),
                                 .exit = Exit::usage});
}

std::optional<UnreadRecord> unreadable_record(const core::contract::session::Session& meeting) {
  auto unread = core::contract::session::first_unreadable(meeting, /*package_only=*/true);
  if (!unread) return std::nullopt;
  return UnreadRecord{unread->name, std::move(unread->error)};
}

std::expected<void, Failure> records_readable(const core::contract::session::Session& meeting, strings::Lang lang) {
  if (auto unread = unreadable_record(meeting))
    return std::unexpected(package_corrupt(lang, meeting.id(), unread->error, unread->file));
  return {};
}

std::expected<void, Failure> notes_writable(const core::contract::session::Session& meeting, strings::Lang lang) {
  if (auto writable = core::contract::view::notes_writable(meeting); !writable)
    return std::unexpected(write_failed(lang, meeting.dir(), writable.error()));
  return {};
}

std::expected<void, Failure> regenerated(const MeetingContext& meeting, const core::clock::Clock& clock,
                                         strings::Lang lang) {
  auto done = refresh_view(meeting.meeting, meeting.config.default_lang, clock);
  if (done) return {};
  // A record that stopped reading is the meeting's damage, not the disk's.
  if (auto readable = records_readable(meeting.meeting, lang); !readable) return readable;
  // The records still read, so the refresh's own error is the one to report.
  return std::unexpected(write_failed(lang, meeting.meeting.dir(), done.error()));
}

std::string_view row_state_word(core::contract::view::RowState state) { return core::contract::session::word(state); }

}  // namespace quorvel::cli
