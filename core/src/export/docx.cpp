/*
 * Turns an export document into the body XML of a Word file and hands it to the package to be
 * zipped. The text passes through small builders that nest: runs hold cleaned and escaped words,
 * paragraphs hold runs, and table cells hold paragraphs. The title and time come first, then
 * whichever body the document carries, then the transcript. Time references in the minutes link to
 * bookmarks that the transcript writes, so both sides must spell a line's id in the same way. Web
 * links are registered with the package while the body is written, so packing has to come last.
 */
#include "export/docx.hpp"

#include <array>

#include <fmt/format.h>

#include "contract/render/minutes_view.hpp"
#include "export/docx_package.hpp"
#include "text/utf8.hpp"

namespace core::exporting::docx {

namespace {

constexpr std::string_view kLink = "2F5F9E";
constexpr std::string_view kMuted = "6E6E6E";
// In half-points, the unit of w:sz, so 18 is 9 pt.
constexpr int kRefSize = 18;
// In twentieths of a point, the unit of w:spacing, so 240 is 12 pt.
constexpr int kSummaryGap = 240;
// In twentieths of a point. The four add up to kTableWidth (4151 + 1624 + 1624 + 1627 = 9026), so
// changing one means changing another or the total.
constexpr std::array<int, 4> kWidths{4151, 1624, 1624, 1627};
constexpr int kTableWidth = 9026;

bool xml_refuses(char32_t c) {
  return (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF;
}

struct RunStyle {
  bool bold = false;
  std::optional<int> size = std::nullopt;
  std::optional<std::string_view> colour = std::nullopt;
  bool underline = false;
};

// One run holding the text, line feeds taken out.
std::string run(std::string_view text, const RunStyle& style = {}) {
  std::string out = "<w:r>";
  // The schema fixes the order of the children of w:rPr: bold, colour, size, underline. Keep it
  // when adding a property. The b/bCs and sz/szCs pairs cover ordinary and complex scripts alike.
  if (style.bold || style.size || style.colour || style.underline) {
    out += "<w:rPr>";
    if (style.bold) out += "<w:b/><w:bCs/>";
    if (style.colour) out += fmt::format("<w:color w:val=\"{}\"/>", *style.colour);
    if (style.size) out += fmt::format("<w:sz w:val=\"{0}\"/><w:szCs w:val=\"{0}\"/>", *style.size);
    if (style.underline) out += "<w:u w:val=\"single\"/>";
    out += "</w:rPr>";
  }
  out += "<w:t xml:space=\"preserve\">";
  // Cleaning comes before escaping, so the markup that escaping adds is not processed again. A
  // line feed leaves no space behind: "a\nb" is written as "ab", so callers that want separate
  // lines must split the text first.
  std::string safe = xml_safe(text);
  std::string joined;
  joined.reserve(safe.size());
  for (char c : safe)
    if (c != '\n') joined += c;
  append_escaped(out, joined);
  out += "</w:t></w:r>";
  return out;
}

struct Para {
  std::optional<std::string_view> style = std::nullopt;
  bool keep_next = false;
  bool left = false;
  std::optional<int> before = std::nullopt;
};

// The content is finished XML and is copied as it is, so plain text has to go through run() first.
// As in a run, the properties follow the order of the schema: style, keepNext, spacing, jc.
std::string paragraph(std::string_view content, const Para& p = {}) {
  std::string out = "<w:p>";
  if (p.style || p.keep_next || p.left || p.before) {
    out += "<w:pPr>";
    if (p.style) out += fmt::format("<w:pStyle w:val=\"{}\"/>", *p.style);
    if (p.keep_next) out += "<w:keepNext/>";
    if (p.before) out += fmt::format("<w:spacing w:before=\"{}\"/>", *p.before);
    if (p.left) out += "<w:jc w:val=\"left\"/>";
    out += "</w:pPr>";
  }
  out += content;
  out += "</w:p>";
  return out;
}

std::string heading(std::string_view text) {
  return paragraph(run(text), {.style = "Heading1", .keep_next = true, .left = true});
}

// For ids placed inside quotes. Bookmark names and link anchors both come through here, which
// keeps them equal for equal ids.
std::string attribute(std::string_view text) {
  std::string out;
  append_escaped(out, xml_safe(text));
  return out;
}

// A reference becomes a link only when the transcript has a bookmark of that id; otherwise its
// clock is shown as plain text, so no link points nowhere. The separating spaces stay outside the
// links.
std::string refs_runs(const std::vector<RefShown>& refs, const std::unordered_set<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) out += run(" ");
    const auto& ref = refs[i];
    if (!ids.empty() && ids.contains(ref.id)) {
      out += fmt::format("<w:hyperlink w:anchor=\"{}\">", attribute(ref.id));
      out += run(ref.clock, {.size = kRefSize, .colour = kLink, .underline = true});
      out += "</w:hyperlink>";
    } else {
      out += run(ref.clock, {.size = kRefSize});
    }
  }
  return out;
}

std::string cell(std::string_view content_paragraph, int width) {
  return fmt::format("<w:tc><w:tcPr><w:tcW w:w=\"{}\" w:type=\"dxa\"/></w:tcPr>{}</w:tc>", width, content_paragraph);
}

std::string steps_table(const MinutesView& m, const std::unordered_set<std::string>& ids) {
  std::string out = fmt::format("<w:tbl><w:tblPr><w:tblW w:w=\"{}\" w:type=\"dxa\"/><w:tblBorders>", kTableWidth);
  for (std::string_view edge : {"top", "left", "bottom", "right", "insideH", "insideV"})
    out += fmt::format("<w:{} w:val=\"single\" w:sz=\"2\" w:space=\"0\" w:color=\"000000\"/>", edge);
  out += "</w:tblBorders></w:tblPr><w:tblGrid>";
  for (int w : kWidths) out += fmt::format("<w:gridCol w:w=\"{}\"/>", w);
  out += "</w:tblGrid><w:tr>";
  // The header row reads exactly four column titles, one for each width.
  for (std::size_t i = 0; i < 4; ++i) out += cell(paragraph(run(m.columns[i], {.bold = true})), kWidths[i]);
  out += "</w:tr>";
  for (const auto& step : m.next_steps) {
    out += "<w:tr>";
    out += cell(paragraph(run(step.todo)), kWidths[0]);
    out += cell(paragraph(run(step.owner)), kWidths[1]);
    out += cell(paragraph(run(step.due)), kWidths[2]);
    out += cell(paragraph(refs_runs(step.refs, ids)), kWidths[3]);
    out += "</w:tr>";
  }
  out += "</w:tbl>";
  return out;
}

void minutes_body(std::string& out, const MinutesView& m, const std::unordered_set<std::string>& ids) {
  out += heading(m.summary_heading);
  std::string_view summary = m.summary;
  // Each line of the summary becomes its own paragraph and blank lines are dropped: "a\n\nb" gives
  // two. The last piece sets from to size + 1, which ends the loop; an empty summary makes one
  // pass and writes nothing.
  for (std::size_t from = 0; from <= summary.size();) {
    std::size_t to = summary.find('\n', from);
    if (to == std::string_view::npos) to = summary.size();
    std::string_view piece = contract::render::trimmed(summary.substr(from, to - from));
    if (!piece.empty()) out += paragraph(run(piece));
    from = to + 1;
  }
  // The recap disappears together with its heading when empty, while the next steps keep their
  // heading and show a sentence instead of the table.
  if (!m.recap.empty()) {
    out += heading(m.recap_heading);
    for (const auto& item : m.recap) {
      std::string content = run(fmt::format("\u2022 {}", item.text));
      if (!item.refs.empty()) content += run(" ") + refs_runs(item.refs, ids);
      out += paragraph(content);
    }
  }
  out += heading(m.next_steps_heading);
  if (m.next_steps.empty())
    out += paragraph(run(m.no_next_steps));
  else
    out += steps_table(m, ids);
}

void summaries_body(std::string& out, Package& package, const SummariesBody& s) {
  bool first = true;
  for (const auto& item : s.summaries) {
    Para p;
    // The gap goes above every summary but the first, so the list does not start with empty space.
    if (!first) p.before = kSummaryGap;
    first = false;
    out += paragraph(run(fmt::format("[{}] {}", item.range, item.text)), p);
    if (item.background.empty()) continue;
    out += paragraph(run(s.background_heading), {.keep_next = true});
    for (const auto& bg : item.background) {
      std::string content = run("\u2022 ") + run(bg.term, {.bold = true}) + run(fmt::format(" {}", bg.text));
      if (auto source = source_of(bg)) {
        if (source->address) {
          content += run(" ");
          // link_id records the address in the package and returns the id that its relationship
          // will get, so this must be the same package that is packed later.
          content += fmt::format("<w:hyperlink r:id=\"{}\">", package.link_id(xml_safe(*source->address)));
          content += run(source->site, {.colour = kLink, .underline = true});
          content += "</w:hyperlink>";
        } else {
          content += run(fmt::format(" {}", source->site), {.colour = kMuted});
        }
      }
      out += paragraph(content);
    }
  }
}

void transcript_part(std::string& out, const DocumentTranscript& t) {
  out += heading(t.heading);
  // A transcript that is a single sentence has no lines, hence no bookmarks; line_ids() is empty
  // in that case too.
  if (const auto* only = std::get_if<TranscriptLines::Nothing>(&t.lines.value)) {
    out += paragraph(run(only->sentence));
    return;
  }
  const auto& turns = std::get<TranscriptLines::Turns>(t.lines.value);
  for (const auto& note : turns.notes) out += paragraph(run(note, {.colour = kMuted}));
  // Numbers the bookmarks across all turns, because a start and its end are paired by this id and
  // it must be unique in the document.
  unsigned n = 0;
  for (const auto& turn : turns.turns) {
    // keepNext holds the speaker's name on the same page as the first line spoken.
    out += paragraph(run(turn.who, {.bold = true}), {.keep_next = true});
    for (const auto& line : turn.lines) {
      ++n;
      std::string content = fmt::format("<w:bookmarkStart w:id=\"{}\" w:name=\"{}\"/>", n, attribute(line.id));
      content += run(fmt::format("[{}] ", line.clock), {.colour = kMuted});
      content += run(line.text);
      content += fmt::format("<w:bookmarkEnd w:id=\"{}\"/>", n);
      out += paragraph(content);
    }
  }
}

}  // namespace

std::string xml_safe(std::string_view text) {
  // The first pass only looks, so text that is valid UTF-8 and free of refused characters is
  // returned unchanged. Otherwise the second pass decodes it again, leaves out the refused
  // characters and encodes the rest; next_or_replacement moves the position forward itself.
  bool clean = text::utf8::valid(text);
  for (std::size_t at = 0; at < text.size() && clean;) {
    clean = !xml_refuses(text::utf8::next_or_replacement(text, at));
  }
  if (clean) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = text::utf8::next_or_replacement(text, at);
    if (!xml_refuses(c)) text::utf8::append(out, c);
  }
  return out;
}

std::expected<std::string, io::Error> render(const Document& document, std::string_view east_asian_font) {
  Package package;
  package.east_asian_font = xml_safe(east_asian_font);
  // Collected before the body is written, since the minutes come ahead of the transcript that
  // holds the link targets.
  const auto ids = document.line_ids();
  std::string& out = package.body;
  out += paragraph(run(document.title), {.style = "Title"});
  if (document.when) out += paragraph(run(*document.when, {.colour = kMuted}));
  // A body of type NothingBody matches no branch and adds nothing, leaving the title, the time and
  // the transcript.
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, MinutesView>) {
          minutes_body(out, body, ids);
        } else if constexpr (std::is_same_v<T, DuringBody>) {
          out += heading(body.heading);
          for (const auto& line : body.lines) out += paragraph(run(line));
        } else if constexpr (std::is_same_v<T, SummariesBody>) {
          summaries_body(out, package, body);
        }
      },
      document.body);
  if (document.transcript) transcript_part(out, *document.transcript);
  return package.pack();
}

}  // namespace core::exporting::docx
