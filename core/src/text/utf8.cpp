#include "text/utf8.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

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

bool valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode(text, i);
    if (!d) return false;
    i += d->length;
  }
  return true;
}

char32_t next_or_replacement(std::string_view text, std::size_t& at) {
  const char* s = text.data() + at;
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT_OR_FFFD(s, i, window(text, at), c);
  at += static_cast<std::size_t>(i);
  return static_cast<char32_t>(c);
}

}  // namespace core::text::utf8
