/*
 * Checks when a proposed spelling fix may change a line, and the sound comparison behind that
 * decision. A fix has to pass several checks in turn, and the first one it fails gives the reason
 * for the refusal. Sounds are compared by Double Metaphone keys for Latin words and by pinyin for
 * Chinese ones, so both are tested on their own as well.
 */
#include "intelligence/local/sound.hpp"

#include <gtest/gtest.h>

#include "contract/pinyin.hpp"
#include "intelligence/local/sound/metaphone.hpp"

namespace {

using namespace core::intelligence::local::sound;
using List = std::vector<std::string>;

// Folds the result into one text, so a table row can expect either the changed line or "refused:"
// and the reason.
std::string applied(std::string_view line, const Fix& fix, const List& protect, const List& known) {
  auto r = apply(line, fix, protect, known);
  return r ? *r : "refused:" + std::string(word(r.error()));
}

TEST(LocalSound, ApplyChecksInOrder) {
  struct Case { const char* line; Fix fix; List protect; List known; const char* out; };
  // Some rows break two rules to show which is checked first: " " is not in "anything" either but
  // is refused as no_change, and "Mari" to "Bob" is refused as protected before its sound counts.
  // A known spelling has to match as a whole, so "Smith" does not vouch for "John Smyth". "Mari"
  // inside the protected "Marianne" is passed over, and only the first free place is changed, as
  // "Jon and Jon" shows.
  const Case cases[] = {
      {"we met jon smith today", {"u1", "jon smith", "John Smyth"}, {}, {"John Smyth"}, "we met John Smyth today"},
      {"we met jon smith today", {"u1", "jon smith", "John Smyth"}, {}, {}, "refused:no_known_spelling"},
      {"we met jon smith today", {"u1", "jon smith", "John Smyth"}, {}, {"Smith"}, "refused:no_known_spelling"},
      {"anything", {"u1", " ", "x"}, {}, {"x"}, "refused:no_change"},
      {"anything", {"u1", "same", "same"}, {}, {"same"}, "refused:no_change"},
      {"we met jon", {"u1", "Jon", "John"}, {}, {"John"}, "refused:not_in_line"},
      {"we met Jon", {"u1", "Jon", "John"}, {" jon "}, {"John"}, "refused:protected"},
      {"Marianne asked Mari again", {"u1", "Mari", "Marie"}, {"Marianne"}, {"Marie"}, "Marianne asked Marie again"},
      {"Marianne", {"u1", "Mari", "Bob"}, {"Marianne"}, {"Bob"}, "refused:protected"},
      {"we met Jon", {"u1", "Jon", "Peter"}, {}, {"Peter"}, "refused:not_same_sound"},
      {"Jon and Jon", {"u1", "Jon", "John"}, {}, {"Bob", "John"}, "John and Jon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + std::string(" / ") + c.fix.from);
    EXPECT_EQ(applied(c.line, c.fix, c.protect, c.known), c.out);
  }
}

// Digits alone and empty text match nothing, not even themselves. Word division counts too: "Ann
// Lee" matches "Anne Li" but not "Annalee".
TEST(LocalSound, SameSoundByKeysOrPinyin) {
  EXPECT_TRUE(same_sound("Ann Lee", "Anne Li"));
  EXPECT_FALSE(same_sound("Ann Lee", "Annalee"));
  EXPECT_FALSE(same_sound("2024", "2024"));
  EXPECT_FALSE(same_sound("", ""));
  EXPECT_TRUE(same_sound("Smith", "Smyth"));
  EXPECT_TRUE(same_sound("Schmidt", "Smith"));  // through the alternate key
  EXPECT_FALSE(same_sound("Peter", "Paul"));
  // The check below would prove nothing unless the two characters share their syllables, so that
  // is made sure of first.
  ASSERT_EQ(core::contract::pinyin::syllables_of(U'张'), core::contract::pinyin::syllables_of(U'章'));
  EXPECT_TRUE(same_sound("张伟", "章伟"));
  EXPECT_FALSE(same_sound("张伟", "张"));
  EXPECT_FALSE(same_sound("Li", "李"));
}

TEST(LocalSound, DoubleMetaphoneKeys) {
  // Where a word has a single reading both keys are the same, as "NT" for "Knight". "Schmidt" has
  // "XMT" as its primary key and "Smith" has it as its alternate, which is how those two match
  // above.
  struct Case { const char* word; const char* primary; const char* alternate; };
  const Case cases[] = {
      {"Smith", "SM0", "XMT"}, {"Schmidt", "XMT", "SMT"}, {"Knight", "NT", "NT"},
      {"Xavier", "SF", "SFR"}, {"Caesar", "SSR", "SSR"},  {"Jose", "HS", "HS"},         {"Philips", "FLPS", "FLPS"},
      {"Gough", "KF", "KF"},   {"Michael", "MKL", "MXL"}, {"Wright", "RT", "RT"},       {"Zhao", "J", "J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const auto k = metaphone::keys(c.word);
    EXPECT_EQ(k.primary, c.primary);
    EXPECT_EQ(k.alternate, c.alternate);
  }
}

// True when the new text holds the term and the old one did not. "K8s" to "K8s cluster" brings in
// nothing, as the term was there already, and a term without letters or digits, such as "!?",
// never counts.
TEST(LocalSound, BringsInJudgesLetters) {
  EXPECT_TRUE(brings_in("kates", "K8s", "K8s"));
  EXPECT_FALSE(brings_in("K8s", "K8s cluster", "k8s"));
  EXPECT_FALSE(brings_in("a", "b!", "!?"));
  EXPECT_EQ(letters("Ｋ８ｓ!"), U"k8s");  // NFKC first
  EXPECT_EQ(word(Refusal::protected_spelling), "protected");
  EXPECT_EQ(diagnostic(Refusal::not_same_sound), "fix_not_same_sound");
}

}  // namespace
