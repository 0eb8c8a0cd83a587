/*
 * Turns stage summaries into rows ready to show, and writes those rows as Markdown or plain lines.
 * summary_rows does the shared work: it formats the time range, names the speakers and resolves
 * the source of each background note to a link. Rows hold unescaped text; the Markdown writers
 * escape it on the way out, while during_lines passes it on as it is. render_summaries puts a
 * title and a link to the notes before the written rows.
 */
#include "contract/render/summaries_notes.hpp"

#include <fmt/format.h>

#include "contract/render/minutes_view.hpp"
#include "contract/render/speaker_refs.hpp"
#include "contract/render/text.hpp"
#include "contract/render/times.hpp"
#include "contract/session/queries.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::contract::render {

namespace {

constexpr std::string_view meeting_prefix = "meeting:";

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool escaped_in_links(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (text::is_white_space(c)) return true;
  // The range check must come before the cast, which keeps the low byte alone: U+0128 would turn
  // into 0x28, an opening parenthesis, and be escaped by mistake.
  return c < 0x80 && std::string_view("()[]<>%#?\"'`^{}|").find(static_cast<char>(c)) != std::string_view::npos;
}

void append_bytes_escaped(std::string& out, std::string_view bytes) {
  // Bytes are read as unsigned, so those above 0x7F give two hex digits and no minus sign; a space
  // becomes "%20".
  for (unsigned char b : bytes) out += fmt::format("%{:02X}", b);
}

// The date a meeting folder's name starts with ("%Y%m%d-"), when it is one.
std::optional<std::chrono::year_month_day> folder_date(std::string_view folder) {
  // Eight digits and the hyphen must be there before the fields are read, as `number` below checks
  // neither length nor digits.
  if (folder.size() < 9 || folder[8] != '-') return std::nullopt;
  for (std::size_t i = 0; i < 8; ++i)
    if (!ascii_digit(folder[i])) return std::nullopt;
  // For "20240305-standup" the three calls give 2024, 3 and 5.
  const auto number = [&](std::size_t from, std::size_t n) {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (folder[i] - '0');
    return v;
  };
  std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                   std::chrono::month(static_cast<unsigned>(number(4, 2))),
                                   std::chrono::day(static_cast<unsigned>(number(6, 2)))};
  // Digits alone do not make a date: "20240230-" passes the checks above and is turned down here.
  if (!date.ok()) return std::nullopt;
  return date;
}

// Trimmed, then people named for `lang`: placeholders first, then bare numbers.
std::string named(std::string_view text, const session::Speakers& speakers, std::string_view lang,
                  const SpeakerFallback& fallback) {
  // Placeholders have to go first. The bare pass also matches inside braces, so it would turn
  // "{S3}" into the name with the braces still around it.
  auto placed = minutes::with_speakers_or(trimmed(text), speakers, lang, fallback);
  return with_names_or(placed, speakers, lang, fallback);
}

// The note's term and text are named in the language of the summary line they belong to, just as
// the line's own text is.
SummaryRow row_of(const session::SummaryLine& line, const session::Speakers& speakers, const CardWords& words,
                  const SpeakerFallback& fallback) {
  SummaryRow row;
  row.range = fmt::format("{}\u2013{}", clock(line.t0), clock(line.t1));
  row.text = named(line.text, speakers, line.lang, fallback);
  row.background.reserve(line.background.size());
  for (const auto& note : line.background) {
    row.background.push_back(background_shown(named(note.term, speakers, line.lang, fallback),
                                              named(note.text, speakers, line.lang, fallback), note.source, words));
  }
  return row;
}

}  // namespace

std::string percent_escaped(std::string_view folder) {
  std::string out;
  out.reserve(folder.size());
  for (std::size_t at = 0; at < folder.size();) {
    auto d = text::utf8::decode(folder, at);
    if (!d) {
      // A broken byte cannot stand in a link as it is.
      append_bytes_escaped(out, folder.substr(at, 1));
      // One byte forward, so that decoding gets a new start at the next byte and a valid character
      // after the broken one is kept.
      ++at;
      continue;
    }
    auto bytes = folder.substr(at, d->length);
    if (escaped_in_links(d->cp))
      append_bytes_escaped(out, bytes);
    else
      out.append(bytes);
    at += d->length;
  }
  return out;
}

BackgroundRow background_shown(std::string_view term, std::string_view text, const std::optional<std::string>& source,
                               const CardWords& words) {
  // Starts without a link, and stays so when there is no source, when web_site finds no site in
  // it, or when a meeting folder does not begin with a date.
  BackgroundRow row{NoLink{}, one_line(term), one_line(text)};
  if (!source) return row;
  const std::string_view src = *source;
  if (!src.starts_with(meeting_prefix)) {
    if (auto site = session::web_site(src)) row.link = WebLink{std::string(*site), std::string(src)};
    return row;
  }
  const auto folder = src.substr(meeting_prefix.size());
  // The date serves as the link's label, so a folder without one cannot be linked.
  // "meeting:20240305-standup" leads to "../20240305-standup/meeting.md".
  if (auto date = folder_date(folder))
    row.link = MeetingLink{words.earlier_meeting(*date), fmt::format("../{}/meeting.md", percent_escaped(folder))};
  return row;
}

std::vector<SummaryRow> summary_rows(std::span<const session::SummaryLine> lines, const session::Speakers& speakers,
                                     const CardWords& words) {
  // One fallback serves all rows. It refers to `words`, which the caller keeps alive for the
  // length of this call.
  const auto fallback = fallback_over(words);
  std::vector<SummaryRow> rows;
  rows.reserve(lines.size());
  for (const auto& line : lines) rows.push_back(row_of(line, speakers, words, fallback));
  return rows;
}

void write_background(std::string& out, std::span<const BackgroundRow> rows, const CardWords& words, Links links) {
  out += words.background_heading();
  out += '\n';
  for (const auto& row : rows) {
    out += fmt::format("- **{}** {}", escape_markdown(row.term), escape_markdown(row.text));
    // A web link is written out whatever `links` says; a meeting link shrinks to its label when
    // links are off. A row with NoLink matches neither branch and ends after its text.
    if (const auto* web = std::get_if<WebLink>(&row.link)) {
      out += fmt::format(" [{}]({})", web->site, web->address);
    } else if (const auto* meeting = std::get_if<MeetingLink>(&row.link)) {
      if (links == Links::on)
        out += fmt::format(" [{}]({})", meeting->label, meeting->target);
      else
        out += fmt::format(" {}", meeting->label);
    }
    out += '\n';
  }
}

void write_summary_rows(std::string& out, std::span<const SummaryRow> rows, const CardWords& words) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The newline goes before every row but the first. With the one that ends the previous row or
    // its background block, it makes the empty line between rows.
    if (i > 0) out += '\n';
    out += fmt::format("[{}] {}\n", rows[i].range, escape_markdown(rows[i].text));
    if (!rows[i].background.empty()) {
      out += '\n';
      write_background(out, rows[i].background, words, Links::on);
    }
  }
  if (!rows.empty()) out += '\n';
}

std::string render_summaries(std::string_view display_name, std::span<const session::SummaryLine> lines,
                             const session::Speakers& speakers, const CardWords& words) {
  std::string out = fmt::format("# {} · {}\n\n[{}](meeting.md)\n\n", display_name, words.summaries_link(),
                                words.notes_link());
  // Both the row writer and the heading can leave an empty line at the end. The loop below cuts
  // it, so the text ends in a single newline even when there are no summary lines.
  write_summary_rows(out, summary_rows(lines, speakers, words), words);
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

std::vector<std::string> during_lines(std::span<const session::SummaryLine> lines, const session::Speakers& speakers,
                                      const CardWords& words) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& row : summary_rows(lines, speakers, words)) out.push_back(fmt::format("[{}] {}", row.range, row.text));
  return out;
}

}  // namespace core::contract::render
