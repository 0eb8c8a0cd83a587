#pragma once
// The steps that commands on one meeting begin and end with: finding the
// library and the meeting, settling --lang, reporting unreadable meeting
// files, and refreshing the meeting after a change.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/session.hpp"
#include "contract/view/records.hpp"
#include "io/error.hpp"
#include "library/library.hpp"
#include "report/output.hpp"
#include "strings/cmd.hpp"

namespace quorvel::cli {

struct MeetingContext {
  std::filesystem::path library;
  core::contract::session::Config config;
  strings::Cmd prefix;
  core::contract::session::Session meeting;
};

// The library (a meeting path may choose it) and the meeting, or why not.
[[nodiscard]]
std::expected<MeetingContext, Failure> library_and_meeting(const LibraryOption& library_option,
                                                           const std::optional<std::string>& meeting,
                                                           strings::Lang lang);

// "zh" or "en": --lang when given (else the library's language, else the
// fallback); a --lang that is neither is bad_lang (2), worded in `said_in`.
[[nodiscard]]
std::expected<std::string_view, Failure> lang_option(const std::optional<std::string>& lang,
                                                     const core::contract::session::Config& config,
                                                     strings::Lang said_in);

// A record of a meeting that does not read, and its file's name.
struct UnreadRecord {
  std::string_view file;
  core::io::Error error;
};
// Reads every record of the meeting that a change to it goes on to need (those
// its notes and view are made from), so that a command can refuse before it
// changes anything: the first that does not read, or none.
std::optional<UnreadRecord> unreadable_record(const core::contract::session::Session& meeting);
// The same as package_corrupt (7) naming the file, worded in `lang`.
[[nodiscard]]
std::expected<void, Failure> records_readable(const core::contract::session::Session& meeting, strings::Lang lang);

// Whether the meeting's notes and view can be written where they go, asked
// before a change: as the failed regeneration would say it (cannot_write, 1).
[[nodiscard]]
std::expected<void, Failure> notes_writable(const core::contract::session::Session& meeting, strings::Lang lang);

// Regenerates the meeting's view and notes, or gives why not: a record that
// no longer reads as package_corrupt (7), any other failure as a failed write
// on the meeting folder (1).
[[nodiscard]]
std::expected<void, Failure> regenerated(const MeetingContext& meeting, const core::clock::Clock& clock,
                                         strings::Lang lang);

// The word a meeting row's state is written as in JSON output.
std::string_view row_state_word(core::contract::view::RowState state);

}  // namespace quorvel::cli
