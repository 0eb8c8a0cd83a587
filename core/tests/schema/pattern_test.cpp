/*
 * Compiles regular expressions and searches texts with them, checking that the results follow
 * ECMAScript rules over code points. A table pairs expressions with texts and the expected answer;
 * further tests cover expressions that must not compile, inputs that make backtracking explode,
 * and text that is not valid UTF-8. Compiling and searching are separate steps: a compile gives
 * either a pattern or an error text, so each test checks the result before it searches.
 */
#include "contract/schema/pattern.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using core::contract::schema::pattern::Pattern;

struct Case {
  const char* pattern;
  std::string text;
  bool matches;
};

TEST(Pattern, MatchesLikeEcmaScript) {
  // `$` matches only at the very end, so a trailing line feed makes a full match fail. `[^]` takes
  // any character, line feed included, while `[]` takes none; other regex dialects read both
  // differently.
  const Case cases[] = {
      // Search semantics: unanchored expressions match anywhere.
      {"b", "abc", true},
      {"^b", "abc", false},
      {"c$", "abc", true},
      {"^$", "", true},
      {"^$", "x", false},
      // The patterns of our own documents.
      {"^[0-9a-f]{64}$", std::string(64, 'a'), true},
      {"^[0-9a-f]{64}$", std::string(63, 'a'), false},
      {"^[0-9a-f]{64}$", std::string(65, 'a'), false},
      {"^[0-9a-f]{64}$", std::string(63, 'a') + "A", false},
      {"^u[0-9]{6}$", "u000001", true},
      {"^u[0-9]{6}$", "u0000001", false},
      {"^u[0-9]{6,}$", "u0000001", true},
      {"^u[0-9]{6,}$", "u00001", false},
      // $ is the end of the text: a final line feed does not come before it.
      {"^u[0-9]{6,}$", "u000001\n", false},
      {"^[0-9a-f]{64}$", std::string(64, 'a') + "\n", false},
      {"^([01][0-9]|2[0-3]):[0-5][0-9]$", "23:59\n", false},
      {"c$", "abc\n", false},
      {"^(S[0-9]+|\\?)$", "S12", true},
      {"^(S[0-9]+|\\?)$", "?", true},
      {"^(S[0-9]+|\\?)$", "S", false},
      {"^(S[0-9]+|\\?)$", "S1?", false},
      {"^(mic|system)-[0-9]+$", "system-7", true},
      {"^(mic|system)-[0-9]+$", "speaker-7", false},
      {"^(keychain|env):.", "env:OPENAI_KEY", true},
      {"^(keychain|env):.", "env:", false},
      {"^(keychain|env):.", "sk-secret", false},
      {"^([01][0-9]|2[0-3]):[0-5][0-9]$", "23:59", true},
      {"^([01][0-9]|2[0-3]):[0-5][0-9]$", "24:00", false},
      {"^([01][0-9]|2[0-3]):[0-5][0-9]$", "7:05", false},
      {"^[^|\\n]+$", "灰度发布\r", true},
      {"^[^|\\n]+$", "a|b", false},
      {"^[^|\\n]+$", "a\nb", false},
      {"^[^|\\n]+$", "", false},
      {"^[^|\\n,]+$", "x,y", false},
      {"^(https?://|meeting:).+$", "https://example.com/a", true},
      {"^(https?://|meeting:).+$", "meeting:20250304-0800-x-k3x9", true},
      {"^(https?://|meeting:).+$", "ftp://example.com", false},
      // A class counts code points, not bytes.
      {"^.{2}$", "张伟", true},
      {"^[张李]伟$", "李伟", true},
      {"^\\u4e00$", "一", true},
      // Escapes, classes and counted repeats.
      {"^\\d+\\.\\d*$", "12.", true},
      {"^\\w+$", "snake_case9", true},
      {"^\\S+$", "no space", false},
      {"^[\\d-]+$", "2025-03-04", true},
      {"^[a-]$", "-", true},
      {"^(?:ab){2,3}$", "ababab", true},
      {"^(?:ab){2,3}$", "abababab", false},
      {"^a{0}b$", "b", true},
      {"^(a|)+$", "aaa", true},
      {"^(a*)*$", "aaaa", true},
      {"^.$", "\n", false},
      {"^[^]$", "\n", true},
      {"^[]$", "a", false},
  };
  for (const auto& c : cases) {
    auto p = Pattern::compile(c.pattern);
    // Stops the test if an expression does not compile, since there would be no pattern to search
    // with.
    ASSERT_TRUE(p) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->search(c.text), c.matches) << c.pattern << " on \"" << c.text << "\"";
  }
}

TEST(Pattern, RefusesBrokenExpressions) {
  // The bad forms include bounds and ranges that run backwards, `{2,1}` and `[z-a]`, besides
  // unclosed groups and a repeat with nothing before it.
  for (const char* bad : {"(", "a)", "[a", "*a", "a{2,1}", "\\", "[z-a]"}) {
    auto p = Pattern::compile(bad);
    EXPECT_FALSE(p) << bad;
    if (!p) {
      EXPECT_FALSE(p.error().empty());
    }
  }
}

TEST(Pattern, FinishesOnHostileInput) {
  // Exponential for a naive backtracking matcher; the match limit ends it as no match.
  auto p = Pattern::compile("^(a+)+$");
  ASSERT_TRUE(p);
  // The final `!` rules out a match, so a backtracking matcher would try every way of splitting
  // the 5000 letters.
  EXPECT_FALSE(p->search(std::string(5000, 'a') + "!"));
  auto dot = Pattern::compile("^(keychain|env):.+$");
  ASSERT_TRUE(dot);
  // The limit must not hit plain long text: a million characters after the prefix still match.
  EXPECT_TRUE(dot->search("env:" + std::string(1'000'000, 'x')));
}

TEST(Pattern, NeverMatchesAcrossBrokenUtf8) {
  auto p = Pattern::compile("^.{3}$");
  ASSERT_TRUE(p);
  // Three bytes, but 0xff never occurs in UTF-8, so they do not count as three characters.
  EXPECT_FALSE(p->search(std::string("a\xff") + "b"));
  auto b = Pattern::compile("b");
  ASSERT_TRUE(b);
  // A broken byte does not spoil the whole text: the `b` after it is still found.
  EXPECT_TRUE(b->search(std::string("a\xff") + "b"));
}

}  // namespace
