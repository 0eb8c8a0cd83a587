#include "text/utf8.hpp"

#include <simdjson.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace core::text::utf8 {

namespace {

// At most one sequence's worth of bytes from `at`, so offsets fit ICU's int32_t.
std::int32_t window(std::string_view text, std::size_t at) {
  return static_cast<std::int32_t>(std::min<std::size_t>(text.size() - at, U8_MAX_LENGTH));
}

}  // namespace

std::optional<Decoded> decode(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  const char* s = text.data() + at;
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, window(text, at), c);
  if (c < 0) return std::nullopt;
  return Decoded{static_cast<char32_t>(c), static_cast<std::size_t>(i)};
}

std::optional<Decoded> last(std::string_view text) {
  // A well-formed sequence ending here is the only one of its length that decodes to the end.
  for (std::size_t len = 1; len <= U8_MAX_LENGTH && len <= text.size(); ++len) {
    auto d = decode(text, text.size() - len);
    if (d && d->length == len) return d;
  }
  return std::nullopt;
}

// The same well-formedness rules as decode (no overlong forms, surrogates or
// values past U+10FFFF), checked many bytes at a time: every record read passes
// here. The plain-ASCII head needs no validator, nor the library that holds it
// (the texts a command checks at its start are all ASCII): the validator takes
// the rest from the first other byte, which begins a sequence.
bool valid(std::string_view text) {
  std::size_t at = 0;
  for (std::uint64_t word; at + sizeof word <= text.size(); at += sizeof word) {
    std::memcpy(&word, text.data() + at, sizeof word);
    if (word & 0x8080808080808080U) break;
  }
  while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
  return at == text.size() || simdjson::validate_utf8(text.data() + at, text.size() - at);
}

char32_t next_or_replacement(std::string_view text, std::size_t& at) {
  const char* s = text.data() + at;
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT_OR_FFFD(s, i, window(text, at), c);
  at += static_cast<std::size_t>(i);
  return static_cast<char32_t>(c);
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t at = 0; at < text.size();) out += next_or_replacement(text, at);
  return out;
}

std::size_t count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++n) next_or_replacement(text, at);
  return n;
}

void append(std::string& out, char32_t cp) {
  char buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, U8_MAX_LENGTH, static_cast<UChar32>(cp), error);
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, static_cast<std::size_t>(n));
}

std::string replaced(std::string_view text) {
  if (valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t at = 0; at < text.size();) append(out, next_or_replacement(text, at));
  return out;
}

bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = next_or_replacement(text, at);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace core::text::utf8
