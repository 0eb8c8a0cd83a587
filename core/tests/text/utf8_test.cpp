#include "text/utf8.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace utf8 = core::text::utf8;

struct Case {
  const char* name;
  std::string bytes;
  std::optional<char32_t> cp;  // nothing: not UTF-8
};

const std::vector<Case>& sequences() {
  static const std::vector<Case> cases = {
      {"ascii", "A", U'A'},
      {"nul", std::string(1, '\0'), U'\0'},
      {"two bytes, lowest", "\xC2\x80", 0x80},
      {"two bytes, highest", "\xDF\xBF", 0x7FF},
      {"three bytes, lowest", "\xE0\xA0\x80", 0x800},
      {"below the surrogates", "\xED\x9F\xBF", 0xD7FF},
      {"above the surrogates", "\xEE\x80\x80", 0xE000},
      {"noncharacter", "\xEF\xBF\xBF", 0xFFFF},
      {"four bytes, lowest", "\xF0\x90\x80\x80", 0x10000},
      {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF},
      {"overlong nul", "\xC0\x80", std::nullopt},
      {"overlong two bytes", "\xC1\xBF", std::nullopt},
      {"overlong three bytes", "\xE0\x9F\xBF", std::nullopt},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", std::nullopt},
      {"first surrogate", "\xED\xA0\x80", std::nullopt},
      {"last surrogate", "\xED\xBF\xBF", std::nullopt},
      {"just beyond U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
      {"lead F5", "\xF5\x80\x80\x80", std::nullopt},
      {"five bytes", "\xF8\x88\x80\x80\x80", std::nullopt},
      {"byte FF", "\xFF", std::nullopt},
      {"lone continuation", "\x80", std::nullopt},
      {"truncated two", "\xC3", std::nullopt},
      {"truncated three", "\xE2\x82", std::nullopt},
      {"truncated four", "\xF0\x9F\x98", std::nullopt},
      {"ascii where a continuation belongs", "\xC3\x41", std::nullopt},
      {"broken third byte", "\xE2\x82\x28", std::nullopt},
  };
  return cases;
}

TEST(Utf8, DecodeAndValidTable) {
  for (const auto& c : sequences()) {
    SCOPED_TRACE(c.name);
    auto d = utf8::decode(c.bytes, 0);
    EXPECT_EQ(d.has_value(), c.cp.has_value());
    if (d && c.cp) {
      EXPECT_EQ(d->cp, *c.cp);
      EXPECT_EQ(d->length, c.bytes.size());
    }
    EXPECT_EQ(utf8::valid(c.bytes), c.cp.has_value());
    // After a plain-ASCII head of every length across two 8-byte words, which
    // the check passes over before the first other byte.
    for (std::size_t head = 0; head <= 17; ++head)
      EXPECT_EQ(utf8::valid(std::string(head, 'a') + c.bytes + "z"), c.cp.has_value()) << head;
    if (c.cp) {
      // The same code point found from its end.
      auto l = utf8::last("a" + c.bytes);
      ASSERT_TRUE(l);
      EXPECT_EQ(l->cp, *c.cp);
      EXPECT_EQ(l->length, c.bytes.size());
    }
  }
}

TEST(Utf8, DecodeReadsOneCodePointAtTheOffset) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC!";  // a é € !
  auto at = [&](std::size_t i) { return utf8::decode(text, i); };
  ASSERT_TRUE(at(1));
  EXPECT_EQ(at(1)->cp, 0xE9u);
  EXPECT_EQ(at(1)->length, 2u);
  ASSERT_TRUE(at(3));
  EXPECT_EQ(at(3)->cp, 0x20ACu);
  EXPECT_FALSE(at(2));  // in the middle of é
  EXPECT_FALSE(at(text.size()));
  // A sequence cut by the end of the view is not read past it.
  EXPECT_FALSE(utf8::decode(std::string_view(text).substr(0, 5), 3));
  EXPECT_TRUE(utf8::valid(""));
}

TEST(Utf8, LastNeedsAWholeSequenceAtTheEnd) {
  struct Last {
    std::string text;
    std::optional<char32_t> cp;
  };
  const std::vector<Last> cases = {
      {"", std::nullopt},
      {"ab", U'b'},
      {"a\xE2\x82\xAC", 0x20AC},
      {"\xE2\x82", std::nullopt},              // cut short
      {"\x82\xAC", std::nullopt},              // no lead
      {"\xE2\x82\xAC\x80", std::nullopt},      // one continuation too many
      {"\xC3\x41", U'A'},                      // the broken part lies before
      {"x\xED\xA0\x80", std::nullopt},         // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto l = utf8::last(c.text);
    ASSERT_EQ(l.has_value(), c.cp.has_value());
    if (l) {
      EXPECT_EQ(l->cp, *c.cp);
    }
  }
}

TEST(Utf8, ReplacementStepsOverTheBrokenPart) {
  struct Steps {
    std::string text;
    std::u32string expect;
  };
  const std::vector<Steps> cases = {
      {"a\xC3\xA9", U"a\u00E9"},
      {"\xE2\x82", U"\uFFFD"},               // one replacement for a cut sequence
      {"\xE2\x82z", U"\uFFFDz"},
      {"\xF0\x80", U"\uFFFD\uFFFD"},         // F0 80 can start nothing
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // nor can a surrogate
      {"\xC0\xAF/", U"\uFFFD\uFFFD/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::u32string got;
    for (std::size_t i = 0; i < c.text.size();) got.push_back(utf8::next_or_replacement(c.text, i));
    EXPECT_EQ(got, c.expect);
  }
}

}  // namespace

TEST(Utf8, ReplacedShowsBrokenBytesAsReplacementCharacters) {
  using core::text::utf8::replaced;
  EXPECT_EQ(replaced(""), "");
  EXPECT_EQ(replaced("会议 ok"), "会议 ok");
  // A broken byte, a truncated sequence at the end, and a real U+FFFD kept.
  EXPECT_EQ(replaced("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(replaced("x\xE4\xBC"), "x\xEF\xBF\xBD");
  EXPECT_EQ(replaced("\xEF\xBF\xBD\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}
