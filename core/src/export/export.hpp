#pragma once
// The display-ready model of one finished meeting that the PDF and DOCX
// writers lay out, every word already in the document's language, and the
// transcript alone for the subtitles. The writers arrange text; they never
// choose words.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "contract/render/minutes_view.hpp"
#include "contract/render/summaries_notes.hpp"
#include "contract/render/transcript_notes.hpp"
#include "contract/session/session.hpp"
#include "contract/view/meeting_view.hpp"
#include "io/error.hpp"

namespace core::exporting {

// The transcript as the notes show it: one sentence standing for all of it,
// or notes and speaker turns.
using TranscriptLines = contract::render::Said;
using contract::render::MinutesView;
using contract::render::RefShown;
using contract::render::SummaryRow;

enum class Format { md, docx, pdf, vtt };

// Exactly "md", "docx", "pdf" or "vtt"; anything else is none.
std::optional<Format> parse_format(std::string_view text);
std::string_view word(Format format);
// The file extension a free name takes; none for md, whose export is a folder.
std::optional<std::string_view> extension(Format format);

struct DocumentTranscript {
  std::string heading;
  TranscriptLines lines;
};

struct DuringBody {
  std::string heading;
  std::vector<std::string> lines;  // "[span] text", one per interval summary
};

struct SummariesBody {
  std::string background_heading;
  std::vector<SummaryRow> summaries;
};

struct NothingBody {};

using DocumentBody = std::variant<MinutesView, DuringBody, SummariesBody, NothingBody>;

struct Document {
  std::string lang;
  std::string title;
  std::optional<std::string> when;
  std::optional<DocumentTranscript> transcript;
  DocumentBody body = NothingBody{};

  // The ids of every line the document's transcript shows; a reference links
  // exactly when its id is here.
  std::unordered_set<std::string> line_ids() const;
};

struct Documents {
  Document main;
  std::optional<Document> summaries;  // the interval summaries, when the meeting has any
};

// The documents of the meeting in `lang`, worded by the session's phrase book
// and timed in its zone. None when there are no minutes in `lang` and `lang`
// is not `user_lang`; an error when the meeting cannot be read.
[[nodiscard]]
std::expected<std::optional<Documents>, io::Error> documents(const contract::session::Session& session,
                                                             std::string_view user_lang, std::string_view lang);
// The same from a view already built, so that one read of the meeting serves
// the documents and whatever else the caller takes from it.
std::optional<Documents> documents(const contract::session::Session& session, const contract::view::MeetingView& view,
                                   std::string_view user_lang, std::string_view lang);

// The transcript in the session's own phrase book, for the subtitles.
[[nodiscard]] std::expected<TranscriptLines, io::Error> transcript(const contract::session::Session& session);
TranscriptLines transcript(const contract::session::Session& session, const contract::view::MeetingView& view);

// How a background note's source shows in an export: a web page, a named
// source without a link, or none.
struct SourceShown {
  std::string site;
  std::optional<std::string> address;
};
std::optional<SourceShown> source_of(const contract::render::BackgroundRow& row);

}  // namespace core::exporting
