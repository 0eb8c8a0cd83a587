/*
 * Checks the helpers around one transcript window: laying out its lines under headings, removing
 * Chinese characters from English answers, and counting such events for the log. The headings come
 * from the shared words fixture, and the lines are parsed from the transcript's own notation.
 * Counters start empty and gain a name when something is first counted.
 */
#include "intelligence/local/minutes/window.hpp"

#include <gtest/gtest.h>

#include "intelligence/local_words_fixture.hpp"

namespace {

using namespace core::intelligence::local;

// Keep n at 10 or below: i is appended as a single digit to both the id and the time.
std::vector<input::Line> lines(int n) {
  std::vector<input::Line> out;
  for (int i = 0; i < n; ++i) out.push_back(*input::parse_line("[u00000" + std::to_string(i) + " 00:0" + std::to_string(i) + "] S1: line " + std::to_string(i)));
  return out;
}

TEST(LocalWindow, WindowTextUnderItsHeadings) {
  const auto w = *words::read(local_test::words_json().dump());
  const auto ls = lines(5);
  // The three numbers are context start, own start and end, with the end excluded. Equal first two
  // mean no context, and its heading is then left out too.
  EXPECT_EQ(minutes::window_text(ls, {2, 2, 5}, w),
            "Lines of this window:\n[u000002 00:02] S1: line 2\n[u000003 00:03] S1: line 3\n[u000004 00:04] S1: line 4");
  EXPECT_EQ(minutes::window_text(ls, {0, 2, 3}, w),
            "Earlier lines:\n[u000000 00:00] S1: line 0\n[u000001 00:01] S1: line 1\n\n"
            "Lines of this window:\n[u000002 00:02] S1: line 2");
  // The heading of the own lines stays even when the window has none.
  EXPECT_EQ(minutes::window_text(ls, {3, 3, 3}, w), "Lines of this window:\n");
  EXPECT_EQ(minutes::joined_lines(ls, 1, 1), "");
}

TEST(LocalWindow, CjkCheckedInEnglishOnly) {
  minutes::Diagnostics d;
  EXPECT_EQ(minutes::check_cjk("预算已定", "zh", d), "预算已定");
  // The language is compared exactly, so "EN" is not checked and the text passes unchanged.
  EXPECT_EQ(minutes::check_cjk("预算已定", "EN", d), "预算已定");
  EXPECT_EQ(minutes::check_cjk("Budget set.", "en", d), "Budget set.");
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(minutes::check_cjk("The budget (预算) is set", "en", d), "The budget is set");
  EXPECT_EQ(d["cjk_removed"], 1u);
  // A text with nothing but Chinese becomes empty. The counter goes up once per changed text, not
  // per character.
  EXPECT_EQ(minutes::check_cjk("预算已定", "en", d), "");
  EXPECT_EQ(d["cjk_removed"], 2u);
}

TEST(LocalWindow, CountersAsLogFieldsAndAnswersFreeOfCjk) {
  minutes::Diagnostics d;
  minutes::count(d, "terms_dropped");
  minutes::count(d, "action_placeholder");
  minutes::count(d, "terms_dropped");
  const auto fields = minutes::log_fields(d);
  ASSERT_EQ(fields.size(), 2u);
  // Fields come in order of name, not in the order they were first counted.
  EXPECT_EQ(fields[0].first, "action_placeholder");
  EXPECT_EQ(fields[1].first, "terms_dropped");
  EXPECT_EQ(fields[1].second.render(), "2");
  EXPECT_TRUE(minutes::free_of_cjk(nlohmann::ordered_json::parse(R"({"a": ["We chose plan A"]})")));
  EXPECT_FALSE(minutes::free_of_cjk(nlohmann::ordered_json::parse(R"({"a": ["We chose 方案A"]})")));
  // A full-width exclamation mark alone is enough to fail the check.
  EXPECT_FALSE(minutes::free_of_cjk(nlohmann::ordered_json::parse(R"({"a": "Done！"})")));
}

}  // namespace
