/*
 * Joins pieces of text with the spacing that CJK and Latin neighbours need. Each decision looks at
 * the characters that meet at a join: first_char and last_char decode them from UTF-8, is_cjk and
 * is_latin sort them, and needs_space decides. Text inside a piece is left as it is.
 */
#include "contract/minutes/spacing.hpp"

#include <cstdint>

#include <unicode/utf8.h>

namespace core::contract::minutes {

namespace {

constexpr char32_t replacement = 0xFFFD;

bool ends_cjk(std::string_view s) { return !s.empty() && is_cjk(last_char(s)); }

}  // namespace

bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2A6DF);
}

bool is_latin(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0x24F);
}

bool needs_space(char32_t before, char32_t after) {
  return (is_cjk(before) && is_latin(after)) || (is_latin(before) && is_cjk(after));
}

char32_t first_char(std::string_view text) {
  // U+FFFD counts as neither CJK nor Latin, so an empty or broken text never asks for a space.
  if (text.empty()) return replacement;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(s, i, static_cast<std::int32_t>(text.size()), c);
  return c < 0 ? replacement : static_cast<char32_t>(c);
}

char32_t last_char(std::string_view text) {
  if (text.empty()) return replacement;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(text.size());
  UChar32 c = 0;
  U8_PREV(s, 0, i, c);
  return c < 0 ? replacement : static_cast<char32_t>(c);
}

// Fixed text next to a value can lose or gain a space. Given "由 ", the value "小明" and " 记录", both
// template spaces go and the result is "由小明记录"; with the value "Ann" they stay, giving "由 Ann 记录".
std::string spaced_join(std::span<const Piece> pieces) {
  std::size_t total = 0;
  // The extra byte per piece covers the one space its join may add.
  for (const Piece& p : pieces) total += p.text.size() + 1;
  std::string out;
  out.reserve(total);

  bool last_spaced = false;
  for (const Piece& p : pieces) {
    // An empty piece leaves last_spaced alone, so fixed text after an empty value is treated by
    // the last piece that wrote something.
    if (p.text.empty()) continue;
    if (p.spaced) {
      if (!out.empty()) {
        // A template space between CJK text and a CJK value goes.
        if (out.back() == ' ' && out.size() > 1 && is_cjk(first_char(p.text)) &&
            ends_cjk(std::string_view(out).substr(0, out.size() - 1)))
          out.pop_back();
        if (needs_space(last_char(out), first_char(p.text))) out += ' ';
      }
      out += p.text;
    } else if (!last_spaced) {
      out += p.text;
    } else {
      std::string_view rest = p.text;
      if (rest.size() > 1 && rest.front() == ' ' && ends_cjk(out) && is_cjk(first_char(rest.substr(1))))
        rest.remove_prefix(1);
      if (!out.empty() && !rest.empty() && needs_space(last_char(out), first_char(rest))) out += ' ';
      out += rest;
    }
    last_spaced = p.spaced;
  }
  return out;
}

std::string spaced_join(std::initializer_list<Piece> pieces) {
  return spaced_join(std::span<const Piece>(pieces.begin(), pieces.size()));
}

void insert_spaced(std::string& out, std::string_view piece, std::optional<char32_t> following) {
  if (piece.empty()) return;
  if (!out.empty() && needs_space(last_char(out), first_char(piece))) out += ' ';
  out += piece;
  if (following && needs_space(last_char(piece), *following)) out += ' ';
}

}  // namespace core::contract::minutes
