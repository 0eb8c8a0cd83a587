// The small rules the window runner applies to notes and respellings.
#include "intelligence/local/minutes/notes.hpp"

#include <gtest/gtest.h>

#include "intelligence/local/minutes/owners.hpp"

namespace {

using namespace core::intelligence::local;

std::vector<input::Line> three() {
  std::vector<input::Line> out;
  for (auto l : {"[u000001 00:01] S1: one", "[u000002 00:02] S2: two", "[u000003 00:03] S1: 好的"})
    out.push_back(*input::parse_line(l));
  return out;
}

TEST(LocalNotesRules, ChangedLinesKeepTheirFixesAndBlankSpellingsGo) {
  const auto lines = three();
  // The end position is excluded: 1 to 3 covers the second and third lines.
  EXPECT_EQ(minutes::line_texts(lines, 1, 3), (std::vector<std::string>{" two", " 好的"}));
  // New texts are matched to lines by position, so there must be one for each line; only those
  // that differ come back, with their ids.
  const auto changed = minutes::changed_lines(lines, {" one", " too", " 好的"});
  EXPECT_EQ(changed, (std::vector<std::pair<std::string, std::string>>{{"u000002", " too"}}));
  const std::vector<sound::Fix> fixes = {{"u000001", "one", "won"}, {"u000002", "two", "too"}};
  // The fix for u000001 goes because that line's text did not change in the end.
  EXPECT_EQ(minutes::keep_changed_fixes(fixes, changed), (std::vector<sound::Fix>{{"u000002", "two", "too"}}));
  EXPECT_TRUE(minutes::keep_changed_fixes(fixes, {}).empty());
  // Spellings made only of blanks are dropped like empty ones.
  EXPECT_EQ(minutes::drop_blank({"Ada", " ", "", "Bo"}), (std::vector<std::string>{"Ada", "Bo"}));
  EXPECT_EQ(minutes::numbered_ids('g', 3), (std::vector<std::string>{"g1", "g2", "g3"}));
  EXPECT_EQ(minutes::indented_lines(lines, 0, 1), std::vector<std::string>{"  [u000001 00:01] S1: one"});
  // The result holds positions, not ids: 好的 stands at position 2.
  EXPECT_EQ(minutes::acknowledgements(lines, 0, 3), std::vector<std::size_t>{2});
  minutes::Diagnostics d;
  // The capitalised "NONE" is not taken for a placeholder and adds no count, whereas lower-case
  // "none" is, even with more text after it. The final count of 1 therefore comes from the second
  // call alone.
  EXPECT_FALSE(minutes::action_placeholder("NONE", d));
  EXPECT_TRUE(minutes::action_placeholder("none (see below) then more", d));
  EXPECT_EQ(d.at("action_placeholder"), 1u);
}

}  // namespace
