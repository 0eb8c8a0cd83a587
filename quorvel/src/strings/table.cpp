/*
 * Turns a message whose arguments are framed by markers into the sentence people read. Marked
 * gives an argument its text form, and spaced later cuts the formatted message back into literal
 * and inserted pieces for spaced_join, flagging the values whose edges may be spaced. For that
 * flag, command_after follows the literal pieces to know whether the text stands inside a shown
 * command, and is_command looks at the value itself.
 */
#include "strings/table.hpp"

#include <array>
#include <charconv>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "contract/minutes/spacing.hpp"
#include "text/white_space.hpp"

namespace quorvel::strings::table {

namespace {

namespace minutes = core::contract::minutes;

constexpr std::string_view program = "quorvel";
constexpr std::string_view command_start = "quorvel ";

// U8_NEXT gives a negative value for a broken UTF-8 sequence; it is ruled out before the cast,
// which would turn it into a huge code point.
bool white(UChar32 c) { return c >= 0 && core::text::is_white_space(static_cast<char32_t>(c)); }

// Where a command shown in a sentence ends, apart from the full stop.
bool ends_command(UChar32 c) {
  // A space cannot mark the end, since commands contain spaces; Han characters, CJK punctuation
  // and fullwidth forms do, along with the ASCII semicolon and comma.
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF) ||
         c == ';' || c == ',';
}

// Follows a literal piece character by character: whether the text is inside
// a command when the piece ends.
bool command_after(std::string_view piece, bool inside) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(piece.data());
  const auto n = static_cast<std::int32_t>(piece.size());
  for (std::int32_t i = 0; i < n;) {
    const std::size_t at = static_cast<std::size_t>(i);
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (piece.substr(at).starts_with(command_start)) {
      inside = true;
    } else if (inside) {
      if (ends_command(c)) {
        inside = false;
      } else if (c == '.') {
        // A full stop ends the command when it closes the piece or has white space after it. In
        // "notes.txt" it belongs to a word and the command goes on.
        if (i == n) {
          inside = false;
        } else {
          // The look ahead uses a copy of the index, so the main loop still visits the next
          // character.
          std::int32_t j = i;
          UChar32 next = 0;
          U8_NEXT(p, j, n, next);
          if (white(next)) inside = false;
        }
      }
    }
  }
  return inside;
}

// Whether a value is itself a command: its first word, without quotes and
// folders, is the program's name.
bool is_command(std::string_view value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto n = static_cast<std::int32_t>(value.size());
  std::int32_t i = 0, begin = -1, end = n;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (white(c)) {
      if (begin >= 0) {
        end = at;
        break;
      }
    } else if (begin < 0) {
      begin = at;
    }
  }
  if (begin < 0) return false;
  std::string_view word = value.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
  while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
  // For "'/opt/bin/quorvel' list" the first word loses its quotes, then its folders, and "quorvel"
  // is left to compare.
  if (const auto slash = word.find_last_of("/\\"); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return word == program || word == "quorvel.exe";
}

}  // namespace

std::string decimal(double x, int precision) {
  std::array<char, 512> buf{};
  const auto done = precision < 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed)
                                  : std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed,
                                                  precision);
  // The buffer can be too small for a large precision: 1e308 with 300 decimals needs over 600
  // characters. The value then appears in fmt's default form, without the precision.
  if (done.ec != std::errc{}) return fmt::format("{}", x);
  return std::string(buf.data(), done.ptr);
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      out += "\\x0a";
    else
      out += c;
  }
  return out;
}

std::string Marked::display(int precision) const {
  switch (kind_) {
    case Kind::text:
      return one_line(text_);
    case Kind::u32:
    case Kind::u64:
      return std::to_string(whole_);
    case Kind::f64:
      return decimal(decimal_, precision);
  }
  return {};
}

std::string spaced(std::string_view marked) {
  if (marked.find(mark_open) == std::string_view::npos) return std::string(marked);

  std::vector<minutes::Piece> pieces;
  bool inside = false;
  std::size_t at = 0;
  while (at < marked.size()) {
    if (marked.substr(at).starts_with(mark_open)) {
      const std::size_t from = at + mark_open.size();
      std::size_t to = marked.find(mark_close, from);
      const std::size_t next = to == std::string_view::npos ? marked.size() : to + mark_close.size();
      // A value without a closing marker runs to the end of the text.
      if (to == std::string_view::npos) to = marked.size();
      const std::string_view value = marked.substr(from, to - from);
      // After the literal "Run quorvel show " inside is true, so the value that follows is not
      // spaced. Values leave inside as it was; only literals change it.
      pieces.push_back({value, !inside && !is_command(value)});
      at = next;
    } else {
      std::size_t to = marked.find(mark_open, at);
      if (to == std::string_view::npos) to = marked.size();
      const std::string_view literal = marked.substr(at, to - at);
      inside = command_after(literal, inside);
      pieces.push_back({literal, false});
      at = to;
    }
  }
  return minutes::spaced_join(pieces);
}

}  // namespace quorvel::strings::table
