#pragma once
// A meeting's readable notes (its cards, summaries.md, transcript.md) and its
// view log are derived files: after any change they are rebuilt whole from
// the records. The Session methods of the "notes and view" section are
// defined in regenerate.cpp; this header holds what they hand back.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "contract/session/session.hpp"
#include "contract/view/log.hpp"
#include "contract/view/meeting_view.hpp"

namespace core::contract::view {

// One note: where it goes and its whole text.
struct Note {
  std::filesystem::path path;
  std::string text;

  bool operator==(const Note&) const = default;
};

// The notes of a meeting in the order they are written: the main card, the
// cards of further languages, summaries.md when there are summaries,
// transcript.md; and the languages of the cards, the main one first.
struct Notes {
  std::vector<Note> notes;
  std::vector<std::string> langs;

  bool operator==(const Notes&) const = default;
};

// The notes of a built view, in main language `lang`. Reads and writes nothing.
Notes notes_of(const session::Session& session, const MeetingView& view, std::string_view lang);

// Where the meeting's transcript.md is.
std::filesystem::path transcript_note_path(const session::Session& session);

class TranscriptFile;
// The notes of a built view written as Session::write_notes writes them, but
// transcript.md through `transcript`, which grows it by what changed: the
// view's lines before `same_before` are those of its last write.
[[nodiscard]]
std::expected<void, io::Error> write_notes(const session::Session& session, const MeetingView& view,
                                           std::string_view lang, TranscriptFile& transcript,
                                           std::size_t same_before);

// Whether every note and the view file can be written where it goes, checked
// before a change so that the change is not made only in part: the first
// path in the way, or the folder that cannot be written.
[[nodiscard]]
std::expected<void, io::Error> notes_writable(const session::Session& session);

// Whether `name` is a card of a further language: "meeting.zh.md" or "meeting.en.md".
bool is_language_card(std::string_view name);

}  // namespace core::contract::view
