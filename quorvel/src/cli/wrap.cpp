#include "cli/wrap.hpp"

#include "report/output.hpp"
#include "text/utf8.hpp"

namespace quorvel::cli {

namespace {

namespace utf8 = core::text::utf8;

// Punctuation that may not start a line, and that may not end one.
bool closes(char32_t cp) {
  static constexpr std::u32string_view set = U"，。、；：？！）」』》〉】”’…,.;:?!)";
  return set.find(cp) != std::u32string_view::npos;
}
bool opens(char32_t cp) {
  static constexpr std::u32string_view set = U"（「『《〈【“‘(";
  return set.find(cp) != std::u32string_view::npos;
}

// One piece of a line that wrapping keeps whole, with the spaces after it:
// both are stretches of the line.
struct Piece {
  std::string_view text;
  std::string_view space;
};

// Breaks a line at spaces, and between characters of wide scripts (which
// write no spaces), keeping punctuation with its neighbour.
std::vector<Piece> pieces_of(std::string_view line) {
  std::vector<Piece> out;
  std::size_t text_from = 0;   // where the current piece begins
  std::size_t space_from = 0;  // where its spaces begin (its end while it has none)
  char32_t prev = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t from = at;
    const char32_t cp = utf8::next_or_replacement(line, at);
    if (cp == ' ') {
      prev = cp;
      continue;
    }
    const bool has_space = from > space_from;
    const bool break_here =
        has_space || (prev != 0 && (is_wide(cp) || is_wide(prev)) && !closes(cp) && !opens(prev) && prev != ' ');
    if (break_here && from > text_from) {
      out.push_back(Piece{line.substr(text_from, space_from - text_from), line.substr(space_from, from - space_from)});
      text_from = from;
    }
    space_from = at;
    prev = cp;
  }
  if (line.size() > text_from)
    out.push_back(Piece{line.substr(text_from, space_from - text_from), line.substr(space_from)});
  return out;
}

// Where the text of an indented entry line ("   6  meaning") begins: after
// its leading spaces, and after a first word followed by two spaces or more.
// 0 for a line that does not begin with a space.
std::size_t hanging_column(std::string_view line) {
  const std::size_t lead = line.find_first_not_of(' ');
  if (lead == 0 || lead == std::string_view::npos) return 0;
  const std::size_t word_end = line.find(' ', lead);
  if (word_end == std::string_view::npos || line.substr(word_end, 2) != "  ") return lead;
  const std::size_t text = line.find_first_not_of(' ', word_end);
  if (text == std::string_view::npos) return lead;
  return lead + display_width(line.substr(lead, word_end - lead)) + (text - word_end);
}

}  // namespace

std::string wrap(std::string_view text, std::size_t width, std::string_view indent, std::size_t first_used) {
  std::string out;
  std::size_t start = 0;
  bool first_line = true;
  const std::size_t indent_w = display_width(indent);
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!first_line) out += "\n" + std::string(indent);
    std::size_t used = first_line ? first_used : indent_w;
    const std::size_t base = used;
    const std::string hang = std::string(indent) + std::string(hanging_column(line), ' ');
    std::string pending;  // spaces waiting for the next piece on this line
    for (auto& piece : pieces_of(line)) {
      const std::size_t w = display_width(piece.text);
      const std::size_t pending_w = pending.size();
      if (used > base && used + pending_w + w > width) {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += "\n" + hang;
        used = display_width(hang);
        pending.clear();
      } else {
        out += pending;
        used += pending_w;
      }
      out += piece.text;
      used += w;
      pending = piece.space;
    }
    first_line = false;
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace quorvel::cli
