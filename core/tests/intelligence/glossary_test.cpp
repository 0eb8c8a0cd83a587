/*
 * Checks the glossary kept as a Markdown table in a library folder: adding and removing terms, the
 * key under which spellings count as the same, and the check of a single term. Most tests lay down
 * or build a file in a temporary library, change it through add or remove, and then compare the
 * file's bytes or its parsed terms. A change rewrites the file in one normal layout, so the
 * expected texts also fix that layout.
 */
#include "intelligence/glossary.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace g = core::intelligence::glossary;
using test_support::slurp;
using test_support::spill;

TEST(Glossary, FirstTermMakesThreeLinesWithHeaderOfTheLanguage) {
  test_support::TempDir lib;
  auto added = g::add(lib.path(), {{"Zhang Wei", {}, std::nullopt}}, "zh");
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, (std::vector<g::Added>{{"Zhang Wei", true}}));
  EXPECT_EQ(slurp(g::path(lib.path())), "| 写法 | 别名 | 备注 |\n| --- | --- | --- |\n| Zhang Wei | | |\n");
  EXPECT_TRUE(std::filesystem::exists(lib / ".quorvel" / "glossary.md.lock"));
  test_support::TempDir en;
  ASSERT_TRUE(g::add(en.path(), {{"Zhang Wei", {}, std::nullopt}}, "en"));
  EXPECT_TRUE(slurp(g::path(en.path())).starts_with("| Spelling | Aliases | Note |\n"));
}

TEST(Glossary, KnownKeysAndBlankSpellingsAddNothing) {
  test_support::TempDir lib;
  ASSERT_TRUE(g::add(lib.path(), {{"Zhang Wei", {}, std::nullopt}}, "zh"));
  const auto before = slurp(g::path(lib.path()));
  // The key ignores outer blanks, case and full-width letter forms, so both spellings meet the row
  // already there. The result names the spelling in the file, not the one asked for, and a blank
  // spelling comes back as an empty one.
  auto again = g::add(lib.path(), {{"  zhang wei ", {}, std::nullopt}, {"ＺＨＡＮＧ WEI", {}, std::nullopt}, {"  ", {}, std::nullopt}},
                      "zh");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<g::Added>{{"Zhang Wei", false}, {"Zhang Wei", false}, {"", false}}));
  EXPECT_EQ(slurp(g::path(lib.path())), before);
  // Terms of one call are also checked against each other: "kube" finds the "Kube" just added,
  // which leaves two terms with Zhang Wei.
  auto twice = g::add(lib.path(), {{"Kube", {"k8s"}, "x"}, {"kube", {}, std::nullopt}}, "zh");
  ASSERT_TRUE(twice);
  EXPECT_EQ(g::terms(slurp(g::path(lib.path()))).size(), 2u);
  EXPECT_FALSE((*twice)[1].added);
}

// The key lower-cases by the Unicode mapping itself: a machine set to Turkish
// does not make "I" a dotless "ı". The check runs in a fresh copy of this
// program, whose first use of the text library reads the locale.
TEST(GlossaryDeathTest, KeysAreTheSameInEveryLocale) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* was = std::getenv("LC_ALL");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string before = was ? was : "";
  ::setenv("LC_ALL", "tr_TR.UTF-8", 1);
  // The capital dotted I, U+0130, lower-cases to two code points, i and the combining dot U+0307.
  // _Exit ends the child with the verdict as its status, without running exit handlers.
  EXPECT_EXIT(std::_Exit(g::key(" Istanbul ") == "istanbul" && g::key("\u0130zmir") == "i\u0307zmir" ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
  if (was) {
    ::setenv("LC_ALL", before.c_str(), 1);
  } else {
    ::unsetenv("LC_ALL");
  }
}

TEST(Glossary, RewriteGathersTextAboveOneTable) {
  test_support::TempDir lib;
  // The byte order mark, the old header and the rule line are dropped, and a bullet or a row
  // without outer bars becomes a term. Aliases split at the ASCII comma and at "、". The row with
  // no spelling is no term, so it is kept as text above the table.
  spill(g::path(lib.path()),
        "\xEF\xBB\xBF# Names\n\n\n- Li Na\nWang | W, 王、Wong | boss\n| Term | x |\n---\n|  | kept |\n");
  ASSERT_TRUE(g::add(lib.path(), {{"New", {}, std::nullopt}}, "en"));
  EXPECT_EQ(slurp(g::path(lib.path())),
            "# Names\n\n|  | kept |\n\n| Spelling | Aliases | Note |\n| --- | --- | --- |\n| Li Na | | |\n"
            "| Wang | W, 王, Wong | boss |\n| New | | |\n");
}

TEST(Glossary, RemoveDropsEveryRowOfTheKey) {
  test_support::TempDir lib;
  // "A" and "a" share one key, so a single removal takes both rows.
  spill(g::path(lib.path()), "| A | |\n| a | x |\n| B | |\n");
  auto removed = g::remove(lib.path(), " A ", "zh");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(g::terms(slurp(g::path(lib.path()))), (std::vector<g::Term>{{"B", {}, std::nullopt}}));
  // A key that is not there, or a blank one, is a successful false, not an error.
  EXPECT_EQ(g::remove(lib.path(), "missing", "zh").value(), false);
  EXPECT_EQ(g::remove(lib.path(), " ", "zh").value(), false);
}

TEST(Glossary, NotUtf8FailsAndLeavesTheFile) {
  test_support::TempDir lib;
  spill(g::path(lib.path()), "| A \xFF |\n");
  auto added = g::add(lib.path(), {{"B", {}, std::nullopt}}, "zh");
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().is(core::io::Kind::invalid_data));
  EXPECT_EQ(slurp(g::path(lib.path())), "| A \xFF |\n");
}

TEST(Glossary, CheckFindsTheFirstProblem) {
  using K = g::Problem::Kind;
  struct Case {
    g::Term term;
    std::optional<g::Problem> want;
  };
  // The number is the position of the offending alias, counted from 0, and is 0 for the other
  // kinds. The spelling is checked before the aliases, so "a|b" with the alias "x,y" reports the
  // spelling. An empty alias or note is no problem.
  const Case cases[] = {
      {{" ", {}, std::nullopt}, g::Problem{K::empty_spelling, 0}},
      {{"a|b", {"x,y"}, std::nullopt}, g::Problem{K::bad_spelling, 0}},
      {{"a", {"ok", "x,y"}, std::nullopt}, g::Problem{K::bad_alias, 1}},
      {{"a", {"x\u3001y"}, std::nullopt}, g::Problem{K::bad_alias, 0}},
      {{"a", {}, "line\nbreak"}, g::Problem{K::bad_note, 0}},
      {{"a", {""}, ""}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(g::check(c.term), c.want) << c.term.spelling;
}
