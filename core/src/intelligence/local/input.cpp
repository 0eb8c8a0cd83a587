/*
 * Splits a rendered job text into its header words and named sections, then parses the transcript
 * section into lines. build drives this: it gathers the sections first and hands each transcript
 * line to parse_line, which relies on seconds_of for the time. fenced serves the opposite
 * direction, keeping marker-like lines in a value from being read as markers.
 */
#include "intelligence/local/input.hpp"

#include "text/decimal.hpp"
#include "text/lines.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::local::input {

namespace {

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Only ASCII capitals may follow the "@@": "@@WHEN" is a marker, while "@@" alone or "@@A-B" is
// not and stays ordinary section text.
bool is_marker(std::string_view line) {
  if (!line.starts_with("@@") || line.size() == 2) return false;
  for (char c : line.substr(2))
    if (c < 'A' || c > 'Z') return false;
  return true;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  // Split at Unicode white space, empty pieces skipped.
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    std::size_t before = i;
    // Advances i past the whole character, so a white space of several bytes is dropped whole and
    // the next word starts after it.
    const char32_t c = text::utf8::next_or_replacement(s, i);
    if (text::is_white_space(c)) {
      if (before > start) out.push_back(s.substr(start, before - start));
      start = i;
    }
  }
  if (s.size() > start) out.push_back(s.substr(start));
  return out;
}

}  // namespace

// The view points into the stored section, so it is valid only while this Input lives and the
// section is unchanged.
std::string_view Input::section(std::string_view name) const {
  auto it = sections.find(name);
  return it == sections.end() ? std::string_view() : text::trim_white_space(it->second);
}

std::string_view Input::raw_section(std::string_view name) const {
  auto it = sections.find(name);
  if (it == sections.end()) return {};
  std::string_view text = it->second;
  // build ends every stored line with a line feed; taking one off undoes that and keeps blank
  // lines the section itself had.
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}


std::optional<std::uint32_t> seconds_of(std::string_view time) {
  std::vector<std::uint32_t> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t colon = time.find(':', at);
    const auto n = text::decimal_u32(time.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (!n) return std::nullopt;
    parts.push_back(*n);
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  // No range check: "1:75" is 135 seconds; a sum past 32 bits is no time.
  std::uint64_t s = 0;
  // The sum is made in 64 bits so that it cannot wrap before the check below. "1:02:03" gives 3600
  // + 120 + 3 = 3723; one part or more than three are no time.
  if (parts.size() == 2)
    s = std::uint64_t{parts[0]} * 60 + parts[1];
  else if (parts.size() == 3)
    s = std::uint64_t{parts[0]} * 3600 + std::uint64_t{parts[1]} * 60 + parts[2];
  else
    return std::nullopt;
  if (s > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(s);
}

// "[u000012 01:23 echo?] S1 Host: hello" gives id u000012, 83 seconds, speaker S1, name Host, echo
// set and the text " hello" with its leading blank. Any part out of form makes the whole line
// none.
std::optional<Line> parse_line(std::string_view line) {
  if (!line.starts_with('[')) return std::nullopt;
  const std::size_t close = line.find("] ", 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inside = line.substr(1, close - 1);
  const std::string_view rest = line.substr(close + 2);
  std::vector<std::string_view> parts;
  // Splits at every single blank, so two blanks in a row give an empty part, and an empty time is
  // refused below.
  for (std::size_t at = 0;;) {
    const std::size_t blank = inside.find(' ', at);
    parts.push_back(inside.substr(at, blank == std::string_view::npos ? std::string_view::npos : blank - at));
    if (blank == std::string_view::npos) break;
    at = blank + 1;
  }
  const std::string_view id = parts[0];
  if (id.size() < 7 || id[0] != 'u' || !digits(id.substr(1))) return std::nullopt;
  if (parts.size() < 2) return std::nullopt;
  const auto at_s = seconds_of(parts[1]);
  if (!at_s) return std::nullopt;
  // The first colon ends the speaker part: the text may hold more colons, a name cannot.
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view speaker_part = rest.substr(0, colon);
  if (speaker_part.empty()) return std::nullopt;
  const std::size_t blank = speaker_part.find(' ');
  const std::string_view label = speaker_part.substr(0, blank);
  const std::string_view name =
      blank == std::string_view::npos ? std::string_view() : text::trim_white_space(speaker_part.substr(blank + 1));
  if (label != "?" && !(label.size() > 1 && label[0] == 'S' && digits(label.substr(1)))) return std::nullopt;
  return Line{.id = std::string(id),
              .time = std::string(parts[1]),
              .speaker = std::string(label),
              .name = std::string(name),
              .text = std::string(rest.substr(colon + 1)),
              .whole = std::string(line),
              .at_s = *at_s,
              .echo = parts.size() > 2 && parts[2] == "echo?"};
}

std::string fenced(std::string_view value, bool quote_markers) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = value.find('\n', start);
    const std::string_view line =
        value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A carriage return is ignored for the test only, so ">>>" before CRLF is still found; the
    // line itself is written out with it.
    std::string_view bare = line;
    if (bare.ends_with('\r')) bare.remove_suffix(1);
    if (bare.starts_with("@@") || (quote_markers && (bare.starts_with("<<<") || bare.ends_with(">>>")))) out += ' ';
    out += line;
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::optional<Input> build(std::string_view rendered) {
  const auto lines = text::lines(rendered);
  if (lines.empty() || !lines[0].starts_with(header)) return std::nullopt;
  const auto head = words(lines[0].substr(header.size()));
  if (head.empty()) return std::nullopt;
  Input input;
  input.job = std::string(head[0]);
  input.lang = head.size() > 1 ? std::string(head[1]) : "zh";
  std::string* current = nullptr;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Must come before the marker test, since "@@END" has a marker's form and would open a section
    // called END.
    if (line == "@@END") break;
    if (is_marker(line)) {
      // References to map elements survive later insertions, so the pointer stays good. A section
      // name that comes twice is continued, not replaced.
      current = &input.sections[std::string(line.substr(2))];
      continue;
    }
    // Lines ahead of the first marker belong to no section and are dropped.
    if (current) {
      current->append(line);
      current->push_back('\n');
    }
  }
  // Done after the loop, when the section is complete. Lines that do not parse are left out of
  // input.lines but remain in the section's text.
  if (auto it = input.sections.find("TRANSCRIPT"); it != input.sections.end())
    for (auto line : text::lines(it->second))
      if (auto parsed = parse_line(line)) input.lines.push_back(std::move(*parsed));
  return input;
}

}  // namespace core::intelligence::local::input
