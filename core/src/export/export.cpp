/*
 * Builds the display-ready documents of one meeting from its view: a main one with minutes or
 * interim summaries plus the transcript, and a second one when there are interval summaries. The
 * wording comes from the session's phrase book in the requested language and the times from its
 * zone. The overloads that take only a session read the meeting first, pass on any error and then
 * call the overload that takes a view.
 */
#include "export/export.hpp"

#include <array>

#include "contract/render/card_words.hpp"
#include "contract/render/text.hpp"
#include "contract/render/times.hpp"
#include "contract/view/meeting_view.hpp"

namespace core::exporting {

namespace render = contract::render;
using contract::view::MeetingView;

namespace {

// In the order of the Format enumerators, since parse_format casts an index to a Format and word()
// does the reverse.
constexpr std::array<std::string_view, 4> kWords{"md", "docx", "pdf", "vtt"};
constexpr std::string_view kDot = " \xC2\xB7 ";  // " · "

const render::CardWords& book_of(const contract::session::Session& session) {
  return render::words_or_untranslated(session.view().words);
}

}  // namespace

// The comparison is exact, so "PDF" or ".pdf" gives none.
std::optional<Format> parse_format(std::string_view text) {
  for (std::size_t i = 0; i < kWords.size(); ++i)
    if (text == kWords[i]) return static_cast<Format>(i);
  return std::nullopt;
}

std::string_view word(Format format) { return kWords[static_cast<std::size_t>(format)]; }

std::optional<std::string_view> extension(Format format) {
  if (format == Format::md) return std::nullopt;
  return word(format);
}

// Empty when there is no transcript or it is a single sentence, so no reference becomes a link.
std::unordered_set<std::string> Document::line_ids() const {
  std::unordered_set<std::string> ids;
  if (!transcript) return ids;
  if (const auto* turns = std::get_if<TranscriptLines::Turns>(&transcript->lines.value))
    for (const auto& turn : turns->turns)
      for (const auto& line : turn.lines) ids.insert(line.id);
  return ids;
}

std::expected<std::optional<Documents>, io::Error> documents(const contract::session::Session& session,
                                                             std::string_view user_lang, std::string_view lang) {
  auto built = session.meeting_view();
  if (!built) return std::unexpected(std::move(built.error()));
  return documents(session, *built, user_lang, lang);
}

std::optional<Documents> documents(const contract::session::Session& session, const MeetingView& view,
                                   std::string_view user_lang, std::string_view lang) {
  const render::CardWords& words = book_of(session).in_language(lang);

  Document main;
  main.lang = std::string(lang);
  // Minutes in the requested language win. Without them, only the user's own language still gets a
  // document, showing the summaries made so far, or nothing but the frame and transcript when
  // there are none.
  if (auto found = view.minutes.find(std::string(lang)); found != view.minutes.end()) {
    main.body = render::minutes_view(found->second, view.speakers, view.lines, words);
  } else if (lang == user_lang) {
    if (view.summaries.empty())
      main.body = NothingBody{};
    else
      main.body = DuringBody{std::string(words.during_the_meeting_heading()),
                             render::during_lines(view.summaries, view.speakers, words)};
  } else {
    // In another language there is nothing to show, which is an answer and not an error.
    return std::nullopt;
  }

  const render::Zone& zone = session.view().zone;
  std::string stamp = render::local_stamp(view.meta.started_at, zone);
  // The length is added after a dot only when the view has a duration.
  if (view.duration_s) stamp += std::string(kDot) + words.length(*view.duration_s);
  main.when = std::move(stamp);
  main.title = render::display_name(view.meta, zone);
  main.transcript = DocumentTranscript{std::string(words.transcript_link()),
                                       render::transcript_lines(view.lines, view.speakers, view.facts, words)};

  Documents out{std::move(main), std::nullopt};
  if (!view.summaries.empty()) {
    Document summaries;
    summaries.lang = std::string(lang);
    // Reads the title through out, because main has been moved from by now. This document leaves
    // its time and transcript unset.
    summaries.title = out.main.title + std::string(kDot) + std::string(words.summaries_link());
    summaries.body = SummariesBody{std::string(words.background_heading()),
                                   render::summary_rows(view.summaries, view.speakers, words)};
    out.summaries = std::move(summaries);
  }
  return out;
}

std::expected<TranscriptLines, io::Error> transcript(const contract::session::Session& session) {
  auto built = session.meeting_view();
  if (!built) return std::unexpected(std::move(built.error()));
  return transcript(session, *built);
}

// Uses the session's phrase book as it is, without choosing a language as documents() does.
TranscriptLines transcript(const contract::session::Session& session, const MeetingView& view) {
  return render::transcript_lines(view.lines, view.speakers, view.facts, book_of(session));
}

// A web source keeps its address, a meeting gives only its label, and any other kind of link has
// no source to show.
std::optional<SourceShown> source_of(const render::BackgroundRow& row) {
  if (const auto* web = std::get_if<render::WebLink>(&row.link)) return SourceShown{web->site, web->address};
  if (const auto* meeting = std::get_if<render::MeetingLink>(&row.link)) return SourceShown{meeting->label, std::nullopt};
  return std::nullopt;
}

}  // namespace core::exporting
