#include "text/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace core::text::unicode {

namespace {

icu::UnicodeString from(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string normalized(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form = instance(status);
  const icu::UnicodeString source = from(text);
  if (U_FAILURE(status)) return utf8(source);
  icu::UnicodeString result = form->normalize(source, status);
  return utf8(U_SUCCESS(status) ? result : source);
}

}  // namespace

std::string nfkc(std::string_view text) { return normalized(text, &icu::Normalizer2::getNFKCInstance); }
std::string nfkd(std::string_view text) { return normalized(text, &icu::Normalizer2::getNFKDInstance); }

std::string lower(std::string_view text) {
  icu::UnicodeString s = from(text);
  s.toLower(icu::Locale::getRoot());
  return utf8(s);
}

std::string upper(std::string_view text) {
  icu::UnicodeString s = from(text);
  s.toUpper(icu::Locale::getRoot());
  return utf8(s);
}

std::string fold(std::string_view text) { return lower(nfkc(text)); }

bool is_alphanumeric(char32_t c) {
  if (c > 0x10FFFF) return false;
  const auto cp = static_cast<UChar32>(c);
  const auto type = u_charType(cp);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
         type == U_OTHER_NUMBER;
}

}  // namespace core::text::unicode
