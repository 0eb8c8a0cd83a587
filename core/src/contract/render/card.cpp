/*
 * Renders one meeting as a Markdown note in one language: YAML front matter, a title, a body and a
 * row of links to its sibling notes. render_card picks the phrase book for the card's language and
 * passes it down with one output string, to which the write_ helpers append in reading order. The
 * body is the first that applies of the minutes in this language, a pointer to minutes in another,
 * or the summaries from during the meeting. Stored text is quoted or escaped on its way in, so
 * that it cannot change the note's structure.
 */
#include "contract/render/card.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "contract/layout.hpp"
#include "contract/render.hpp"
#include "contract/render/notices.hpp"
#include "contract/render/speaker_refs.hpp"
#include "contract/render/summaries_notes.hpp"
#include "contract/render/text.hpp"
#include "contract/render/times.hpp"
#include "json/hundredths.hpp"

namespace core::contract::render {

namespace {

constexpr std::string_view kDot = " \xC2\xB7 ";  // " · "

// Raised to 0, rounded to hundredths, in the shortest form that reads back.
std::string duration_text(double seconds) {
  // Negative, zero, infinite and NaN lengths all end here; the negated comparison is true for NaN
  // as well.
  if (!std::isfinite(seconds) || !(seconds > 0)) return "0";
  double rounded = json::hundredths(seconds);
  // A tiny length can round down to nothing: 0.004 becomes 0.
  if (!(rounded > 0)) return "0";
  // Fixed notation keeps large lengths out of exponent form; two decimals of a
  // value already rounded to hundredths read back as the same number.
  std::string text = fmt::format("{:.2f}", rounded);
  while (text.ends_with('0')) text.pop_back();
  // Trimming zeros stops at the point, so whole numbers keep theirs: 3600.00 becomes 3600. and
  // then 3600, while 90.50 becomes 90.5.
  if (text.ends_with('.')) text.pop_back();
  return text;
}

// A recorder that is gone changes only the stored status "recording", so a finished meeting keeps
// its own word; left_behind replaces whatever is stored.
std::string status_word(const session::Meta& meta, Liveness recorder) {
  if (recorder == Liveness::gone && meta.status == "recording") return "recording-stale";
  if (recorder == Liveness::left_behind) return "finalizing-stale";
  return meta.status;
}

// A stored word or time as it stands, or quoted when a plain YAML value could
// not hold it, so a damaged meta.json never adds lines or keys to the front matter.
std::string plain_or_quoted(const std::string& text) {
  // These characters matter only in first place. Inside the text a colon is a problem only before
  // a space or at the end, so 10:30:00 stays plain while "a: b" is quoted.
  constexpr std::string_view indicators = "[]{},&*!|>'\"%@`#?-: ";
  bool plain = !text.empty() && indicators.find(text.front()) == std::string_view::npos &&
               text.back() != ' ' && text.find(": ") == std::string::npos && text.find(" #") == std::string::npos &&
               !text.ends_with(':');
  // Read as unsigned, so the bytes of non-ASCII UTF-8 letters are not mistaken for control
  // characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) plain = false;
  return plain ? text : yaml_quoted(text);
}

// Leaves out a source whose track is listed as silent, so the note names only sources that brought
// in sound; the order of meta.sources is kept.
std::vector<std::string> sources_shown(const session::Meta& meta, const Facts& facts) {
  auto silent = [&](session::Track t) {
    return std::find(facts.silent_tracks.begin(), facts.silent_tracks.end(), t) != facts.silent_tracks.end();
  };
  std::vector<std::string> out;
  for (auto source : meta.sources) {
    if (source == session::Source::mic && silent(session::Track::mic)) continue;
    if (source == session::Source::system && silent(session::Track::system)) continue;
    out.emplace_back(session::word(source));
  }
  return out;
}

// A table cell: escaped for Markdown, and its bars kept from ending the cell.
std::string cell(std::string_view text) {
  std::string escaped = escape_markdown(text);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    // Runs on the escaped text, so the backslash added here is not itself escaped again.
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// Optional values leave out their whole key when unset, while tags and sources are written even
// when empty. The notices go in before the closing dashes and so belong to the front matter.
void write_front_matter(std::string& out, const CardContext& card, const view::MeetingView& v, const View& ctx,
                        const CardWords& book, const std::string& shown_name) {
  const auto& meta = v.meta;
  out += "---\n";
  out += fmt::format("title: {}\n", yaml_quoted(meta.title));
  out += fmt::format("started_at: {}\n", plain_or_quoted(local_iso(meta.started_at, ctx.zone)));
  if (meta.ended_at) out += fmt::format("ended_at: {}\n", plain_or_quoted(local_iso(*meta.ended_at, ctx.zone)));
  if (v.duration_s) out += fmt::format("duration_s: {}\n", duration_text(*v.duration_s));
  out += fmt::format("speaker_count: {}\n", v.people);
  if (meta.stop_reason) out += fmt::format("stop_reason: {}\n", session::word(*meta.stop_reason));
  out += fmt::format("sources: {}\n", yaml_list(sources_shown(meta, v.facts)));
  if (meta.participants) out += fmt::format("participants: {}\n", yaml_list(*meta.participants));
  out += fmt::format("tags: {}\n", yaml_list(meta.tags));
  out += fmt::format("status: {}\n", plain_or_quoted(status_word(meta, ctx.recorder)));
  // A card in another language than the main one adds that language's name to its alias, so that
  // the cards of one meeting do not share an alias: "Budget" and "Budget · Deutsch".
  const std::string alias =
      card.lang == card.main ? shown_name : fmt::format("{}{}{}", shown_name, kDot, book.language_name());
  out += fmt::format("aliases: {}\n", yaml_list(std::span<const std::string>(&alias, 1)));
  // The key is written only when someone is named, since a bare "speakers:" would read as null in
  // YAML.
  const auto people = v.speakers.named_people(v.lines);
  if (!people.empty()) {
    out += "speakers:\n";
    for (const auto& name : people) out += fmt::format("  - {}\n", yaml_quoted(name));
  }
  std::vector<std::string> sentences;
  for (const auto& notice : notices(meta, v.people, v.duration_s, v.audio_kept.kind, v.lines.size(), v.said,
                                    v.reached_s, v.facts, v.audio_kept.seconds, ctx.recorder))
    sentences.push_back(notice.say(book));
  out += notices_block(sentences);
  out += "---\n\n";
}

// Nothing is returned when no minutes are awaited in the card's language; the caller then writes
// no paragraph.
std::optional<std::string> wait_sentence(const CardContext& card, const view::MeetingView& v, const CardWords& book) {
  auto wait = v.minutes_wait_for(card.lang);
  if (!wait) return std::nullopt;
  switch (wait->kind) {
    case view::MinutesWait::Kind::agent:
      return book.minutes_by_your_agent(v.meta.title);
    case view::MinutesWait::Kind::local_model:
      return book.minutes_on_this_computer(card.library, v.meta.id);
    case view::MinutesWait::Kind::failed:
      // A failed wait always carries its job; without one there is nothing to say.
      if (!wait->job) return std::nullopt;
      return book.minutes_failed_on_this_computer(card.library, v.meta.id, *wait->job);
  }
  // Reached only by a kind outside the cases above.
  return std::nullopt;
}

void write_minutes(std::string& out, const MinutesView& m) {
  out += fmt::format("## {}\n\n{}\n\n", m.summary_heading, escape_markdown(m.summary));
  // An empty recap drops its heading too, whereas next steps keep theirs and say that there are
  // none.
  if (!m.recap.empty()) {
    out += fmt::format("## {}\n\n", m.recap_heading);
    for (const auto& row : m.recap) {
      out += "- ";
      out += escape_markdown(row.text);
      if (!row.refs.empty()) {
        out += ' ';
        out += ref_links(row.refs);
      }
      out += '\n';
    }
    out += '\n';
  }
  out += fmt::format("## {}\n\n", m.next_steps_heading);
  if (m.next_steps.empty()) {
    out += fmt::format("{}\n\n", m.no_next_steps);
    // Leaves only this section; render_card still adds the links after it.
    return;
  }
  // The header, the rule below it and each row must keep the same four columns, or the table
  // breaks.
  out += fmt::format("| {} | {} | {} | {} |\n", m.columns[0], m.columns[1], m.columns[2], m.columns[3]);
  out += "|---|---|---|---|\n";
  for (const auto& step : m.next_steps)
    out += fmt::format("| {} | {} | {} | {} |\n", cell(step.todo), cell(step.owner), cell(step.due),
                       ref_links(step.refs));
  out += '\n';
}

void write_links(std::string& out, const CardContext& card, const view::MeetingView& v, const View& ctx,
                 const CardWords& book) {
  std::vector<std::string> links;
  // The transcript is linked only when something was said, and the summaries only when there are
  // some.
  if (v.said != 0) links.push_back(fmt::format("[{}](transcript.md)", book.transcript_link()));
  if (!v.summaries.empty()) links.push_back(fmt::format("[{}](summaries.md)", book.summaries_link()));
  // Starts again from the context's book, not the card's, because each link shows a language's
  // name as that language's own book gives it.
  const CardWords& words = words_or_untranslated(ctx.words);
  auto card_link = [&](std::string_view code) {
    links.push_back(fmt::format("[{}]({})", words.in_language(code).language_name(), layout::note_name(code, card.main)));
  };
  // The main card comes first among the languages, and the loop skips it and the card itself so
  // that neither is linked twice or to itself.
  if (card.lang != card.main) card_link(card.main);
  for (const auto& code : v.minutes_langs)
    if (code != card.lang && code != card.main) card_link(code);
  // Returns before the rule is written, so a note without links does not end in a bare line.
  if (links.empty()) return;
  out += "---\n\n";
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i > 0) out += kDot;
    out += links[i];
  }
  out += '\n';
}

}  // namespace

std::string render_card(const CardContext& card, const view::MeetingView& view, const View& ctx) {
  std::string out;
  out.reserve(1024);
  const CardWords& book = words_or_untranslated(ctx.words).in_language(card.lang);
  const bool main_card = card.lang == card.main;
  const std::string shown_name = display_name(view.meta, ctx.zone);

  write_front_matter(out, card, view, ctx, book, shown_name);
  out += fmt::format("# {}\n\n", shown_name);

  if (main_card) {
    // Only the main card says what the minutes are waiting for, so the other languages do not
    // repeat it.
    if (auto sentence = wait_sentence(card, view, book)) out += fmt::format("{}\n\n", *sentence);
  }

  // Minutes in the card's own language win. Failing that, the main card points to the first other
  // language that has minutes; a card in another language skips that branch and shows the
  // summaries, if there are any.
  if (auto found = view.minutes.find(card.lang); found != view.minutes.end()) {
    write_minutes(out, minutes_view(found->second, view.speakers, view.lines, book));
  } else if (auto other = std::find_if(view.minutes_langs.begin(), view.minutes_langs.end(),
                                       [&](const std::string& code) { return code != card.lang; });
             main_card && other != view.minutes_langs.end()) {
    out += fmt::format("{}\n\n", book.minutes_only_in(*other, layout::note_name(*other, card.main)));
  } else if (!view.summaries.empty()) {
    out += fmt::format("## {}\n\n", book.during_the_meeting_heading());
    write_summary_rows(out, summary_rows(view.summaries, view.speakers, book), book);
    out += '\n';
  }

  // Sections end in a blank line so the next can follow directly; the loop after this trims the
  // surplus, leaving one newline at the end.
  write_links(out, card, view, ctx, book);
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

// Each reference links to a block anchor in the transcript: clock 00:12 with id a4 gives
// [00:12](transcript.md#^a4). Links are parted by a space, and no references give an empty string.
std::string ref_links(std::span<const RefShown> refs) {
  std::string out;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("[{}](transcript.md#^{})", refs[i].clock, refs[i].id);
  }
  return out;
}

std::string unnamed_in(std::string_view label, const CardWords& words) { return speaker_fallback(words, label); }

}  // namespace core::contract::render
