#pragma once
// Unicode forms and properties through ICU: NFC, NFKC and NFKD, full
// lower- and upper-casing (one character may give several) and the alphabetic
// and numeric properties. Ill-formed UTF-8 reads as U+FFFD.
#include <string>
#include <string_view>

namespace core::text::unicode {

std::string nfc(std::string_view text);
std::string nfkc(std::string_view text);
std::string nfkd(std::string_view text);
// Full lower-casing, the same in every locale.
std::string lower(std::string_view text);
// Full upper-casing, the same in every locale (one character may give several).
std::string upper(std::string_view text);
// Alphabetic or numeric (a Unicode number of any type).
bool is_alphanumeric(char32_t c);
// The folded form texts are compared in: NFKC, then full lower-casing.
std::string fold(std::string_view text);

}  // namespace core::text::unicode
