/*
 * Turns small pieces of text into the exact form a message, a command line or a label needs,
 * keeping no state of its own, so calls may come in any order. Quoting first scans the text for
 * control characters or broken UTF-8, then picks one of three forms: bare, single-quoted or
 * escaped. Recognising a speaker number works backwards: the table's own wording is rendered with
 * a placeholder number, and the typed text is matched around it.
 */
#include "strings/words.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "contract/session/queries.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace quorvel::strings {

namespace {

namespace session = core::contract::session;
namespace utf8 = core::text::utf8;

// The characters a shell treats specially; anything outside ASCII never is.
constexpr std::string_view shell_special = " \t\n\r\\\"'`$&|;<>()[]{}*?!#~^%=,:";

// Space (0x20) is left out, so `listed` adds no second one beside a space already there.
constexpr bool is_visible_ascii(unsigned char c) { return c >= 0x21 && c <= 0x7E; }

// The number a shown form holds, when `t` is that form.
std::optional<std::uint64_t> number_in(std::string_view t, std::string_view form) {
  // The first '0' marks where the number goes: "speaker 0" gives the prefix "speaker" and an empty
  // suffix, so "speaker 3" leaves "3" in the middle. Trimming makes the spaces optional, and
  // "speaker3" matches too.
  const std::size_t zero = form.find('0');
  if (zero == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = session::trim_white_space(form.substr(0, zero));
  const std::string_view suffix = session::trim_white_space(form.substr(zero + 1));
  // The length test keeps prefix and suffix from matching the same characters and the subtraction
  // below from wrapping around.
  if (t.size() < prefix.size() + suffix.size() || !t.starts_with(prefix) || !t.ends_with(suffix))
    return std::nullopt;
  const std::string_view middle = session::trim_white_space(t.substr(prefix.size(), t.size() - prefix.size() - suffix.size()));
  if (middle.empty() || middle.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(middle.data(), middle.data() + middle.size(), n);
  // A number too large for 64 bits is reported by `ec` and counts as no match; "03" gives 3.
  if (ec != std::errc{} || end != middle.data() + middle.size()) return std::nullopt;
  return n;
}

}  // namespace

bool is_terminal_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string as_typed(std::string_view text) {
  bool needs_escapes = false;
  for (std::size_t at = 0; at < text.size() && !needs_escapes;) {
    const auto decoded = utf8::decode(text, at);
    // A tab alone does not force the escaped form, as single quotes can hold it; a line feed does.
    needs_escapes = !decoded || (decoded->cp != '\t' && is_terminal_control(decoded->cp));
    at += decoded ? decoded->length : 1;
  }
  if (needs_escapes) {
    std::string out = "$'";
    for (std::size_t at = 0; at < text.size();) {
      const auto decoded = utf8::decode(text, at);
      if (!decoded) {
        // Padded to two digits, the most that `\x` takes, so that a following "a" is not read as
        // part of the byte.
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
        ++at;
        continue;
      }
      const char32_t cp = decoded->cp;
      if (cp == '\n')
        out += "\\n";
      else if (cp == '\t')
        out += "\\t";
      else if (cp == '\\' || cp == '\'')
        out += fmt::format("\\{}", static_cast<char>(cp));
      else if (cp < 0x80 && is_terminal_control(cp))
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
      else if (is_terminal_control(cp))
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      else
        out.append(text.substr(at, decoded->length));
      at += decoded->length;
    }
    out += '\'';
    return out;
  }
  // Empty text fails this test and becomes '', which a shell still passes on as an argument.
  if (!text.empty() && text.find_first_of(shell_special) == std::string_view::npos) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // A quote cannot stand inside single quotes, so they are closed, an escaped quote is added and
    // they are opened again: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string listed(Lang lang, std::span<const std::string> items) {
  if (items.empty()) return {};
  if (items.size() == 1) return items.front();
  const std::string_view separator = table::text_by_id(lang, sentence::list_separator);
  const std::string_view conjunction = table::text_by_id(lang, sentence::list_and);
  std::string head = items.front();
  for (std::size_t i = 1; i + 1 < items.size(); ++i) {
    head += separator;
    head += items[i];
  }
  const std::string& last = items.back();
  if (!lang.is_zh()) {
    if (items.size() == 2) return fmt::format("{0} {1} {2}", head, conjunction, last);
    return fmt::format("{0}, {1} {2}", head, conjunction, last);
  }
  // Chinese runs straight on, except beside Latin text such as speaker labels.
  std::string out = head;
  if (!head.empty() && is_visible_ascii(static_cast<unsigned char>(head.back()))) out += ' ';
  out += conjunction;
  if (!last.empty() && is_visible_ascii(static_cast<unsigned char>(last.front()))) out += ' ';
  out += last;
  return out;
}

std::string capitalized(std::string_view text) {
  if (text.empty() || text.front() < 'a' || text.front() > 'z' || text.starts_with("quorvel "))
    return std::string(text);
  std::string out(text);
  out.front() = static_cast<char>(out.front() - 'a' + 'A');
  return out;
}

std::optional<std::string> speaker_number_shown(std::string_view text) {
  const std::string t = core::text::unicode::lower(session::trim_white_space(text));
  for (Lang lang : {Lang::zh, Lang::en}) {
    // Both languages are tried, whichever one the messages use, and both sides are lower-cased so
    // that case does not matter.
    const std::string form = core::text::unicode::lower(table::say::speaker_numbered(lang, "0"));
    if (auto n = number_in(t, form)) return "S" + std::to_string(*n);
  }
  return std::nullopt;
}

}  // namespace quorvel::strings
