#include "text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <optional>
#include <string>

namespace core::text::unicode {

namespace {

constexpr UChar32 replacement = 0xFFFD;

std::int32_t length_of(std::size_t n) { return static_cast<std::int32_t>(n); }

// What `fill(dest, capacity, status)` writes, grown once to the length it asks
// for when the first guess is short; nothing on failure.
template <class Fill>
std::optional<std::u16string> made(std::size_t guess, Fill fill) {
  std::u16string out(guess, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = fill(out.data(), length_of(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
    out.assign(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    length = fill(out.data(), length_of(out.size()), &status);
  }
  if (U_FAILURE(status) || length < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Ill-formed sequences become U+FFFD, one each. UTF-16 never needs more code
// units than UTF-8 has bytes.
std::u16string utf16(std::string_view text) {
  auto out = made(text.size(), [&](UChar* dest, std::int32_t capacity, UErrorCode* status) {
    std::int32_t length = 0;
    u_strFromUTF8WithSub(dest, capacity, &length, text.data(), length_of(text.size()), replacement, nullptr, status);
    return length;
  });
  return out ? std::move(*out) : std::u16string();
}

std::string utf8(std::u16string_view text) {
  // At most three bytes for each code unit (a pair of surrogates makes four).
  std::string out(text.size() * 3, '\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), length_of(out.size()), &length, text.data(), length_of(text.size()), replacement,
                     nullptr, &status);
  out.resize(U_SUCCESS(status) && length >= 0 ? static_cast<std::size_t>(length) : 0);
  return out;
}

// The text in a normalisation form; unchanged (ill-formed sequences replaced)
// when the form cannot be had.
std::string normalized(std::string_view text, const UNormalizer2* (*instance)(UErrorCode*)) {
  const std::u16string source = utf16(text);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* form = instance(&status);
  if (U_FAILURE(status)) return utf8(source);
  const auto result = made(source.size() + 16, [&](UChar* dest, std::int32_t capacity, UErrorCode* s) {
    return unorm2_normalize(form, source.data(), length_of(source.size()), dest, capacity, s);
  });
  return utf8(result ? *result : source);
}

// Full case mapping in the root locale ("").
template <class Map>
std::string mapped(std::string_view text, Map map) {
  const std::u16string source = utf16(text);
  const auto result = made(source.size() + 16, [&](UChar* dest, std::int32_t capacity, UErrorCode* status) {
    return map(dest, capacity, source.data(), length_of(source.size()), "", status);
  });
  return utf8(result ? *result : source);
}

}  // namespace

std::string nfc(std::string_view text) { return normalized(text, &unorm2_getNFCInstance); }
std::string nfkc(std::string_view text) { return normalized(text, &unorm2_getNFKCInstance); }
std::string nfkd(std::string_view text) { return normalized(text, &unorm2_getNFKDInstance); }

std::string lower(std::string_view text) { return mapped(text, &u_strToLower); }
std::string upper(std::string_view text) { return mapped(text, &u_strToUpper); }

std::string fold(std::string_view text) { return lower(nfkc(text)); }

bool is_alphanumeric(char32_t c) {
  if (c > 0x10FFFF) return false;
  const auto cp = static_cast<UChar32>(c);
  const auto type = u_charType(cp);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
         type == U_OTHER_NUMBER;
}

}  // namespace core::text::unicode
