#include "text/unicode.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

namespace unicode = core::text::unicode;

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(Unicode, FormsAndCaseMappings) {
  struct Case {
    const char* name;
    std::string (*apply)(std::string_view);
    std::string in, out;
  } const cases[] = {
      {"lower", &unicode::lower, "ÀÉÎ Abc", "àéî abc"},
      // Full mappings: one character may give several, and a final sigma is its own.
      {"lower dotted I", &unicode::lower, "\u0130", "i\u0307"},
      {"lower final sigma", &unicode::lower, "ΣΟΦΟΣ", "σοφος"},
      {"upper sharp s", &unicode::upper, "straße", "STRASSE"},
      {"upper ligature", &unicode::upper, "\uFB01", "FI"},
      // Grown past the first guess of the room the result needs.
      {"upper grows", &unicode::upper, repeated("ß", 40), std::string(80, 'S')},
      {"nfc", &unicode::nfc, "e\u0301", "\u00E9"},
      {"nfkc", &unicode::nfkc, "\uFB01\u2460", "fi1"},
      {"nfkd", &unicode::nfkd, "\u00E9", "e\u0301"},
      {"fold", &unicode::fold, "\uFF21\uFF22C", "abc"},
      {"empty", &unicode::lower, "", ""},
      // Ill-formed bytes read as U+FFFD, one each.
      {"ill-formed", &unicode::lower, "A\xFF" "B\xC3", "a\uFFFDb\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.apply(c.in), c.out) << c.name;
}

TEST(Unicode, AlphanumericIsLettersAndEveryKindOfNumber) {
  for (char32_t yes : {U'a', U'Ж', U'中', U'7', U'\u0663', U'\u2460', U'\u216B'})
    EXPECT_TRUE(unicode::is_alphanumeric(yes)) << static_cast<unsigned>(yes);
  for (char32_t no : {U'-', U' ', U'\u3002', U'\U0001F600', char32_t{0x110000}})
    EXPECT_FALSE(unicode::is_alphanumeric(no)) << static_cast<unsigned>(no);
}

}  // namespace
