/*
 * Checks how notes and actions are sorted under topics in two model calls. The first call asks for
 * titles, which are cleaned, and the second assigns each numbered note and action to one of them.
 * The scripted model records both requests, so the tests check the schemas and token limits as
 * well as the resulting topics.
 */
#include "intelligence/local/minutes/topics.hpp"

#include <gtest/gtest.h>

#include "intelligence/local_model_fixture.hpp"
#include "intelligence/local_prompts_here.hpp"

namespace {

using namespace core::intelligence::local;
using core::json::Json;
using local_test::ScriptedModel;

minutes::Timed<minutes::Point> point(const char* what) {
  return {10, minutes::Point{"t", "decision", what, std::nullopt, {"u000001"}}};
}
minutes::Timed<minutes::Action> action(const char* todo) {
  return {20, minutes::Action{todo, std::nullopt, {"u000001"}, std::nullopt, std::nullopt}};
}

TEST(LocalTopics, BudgetGrowsWithTheMeeting) {
  // The values fit three plus one for each full six of length, held between 4 and 14: 12 gives 5,
  // 17.9 still gives 5, and 66 reaches the top.
  EXPECT_EQ(minutes::topic_budget(0), 4u);
  EXPECT_EQ(minutes::topic_budget(12), 5u);
  EXPECT_EQ(minutes::topic_budget(17.9), 5u);
  EXPECT_EQ(minutes::topic_budget(66), 14u);
  EXPECT_EQ(minutes::topic_budget(700), 14u);
}

TEST(LocalTopics, NotesAndActionsGoUnderTheTitlesTheModelChose) {
  ScriptedModel model;
  // Two titles survive: the padded "Budget" is a repeat, "(none)" is the word for leaving out, and
  // 3 is not a string.
  model.on("topics", Json{{"topics", {"Budget", "  Budget ", "(none)", "Hiring", 3}}});
  // Titles must match exactly, so "budget" leaves n3 out just as "(none)" does n2. An action is
  // not dropped that way: a1 names no known title and still lands under Budget.
  model.on("assign", Json{{"n1", "Budget"}, {"n2", "(none)"}, {"n3", "budget"}, {"a1", "Nowhere"}, {"a2", "Hiring"}});
  minutes::Diagnostics counts;
  auto got = minutes::topics(model, local_test::prompts_here(), {point("p1"), point("p2"), point("p3")},
                             {action("x1"), action("x2")}, 12, counts);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].title, "Budget");
  EXPECT_EQ((*got)[0].points.size(), 1u);
  EXPECT_EQ((*got)[0].actions.at(0).item.todo, "x1");
  EXPECT_EQ((*got)[1].title, "Hiring");
  EXPECT_TRUE((*got)[1].points.empty());
  EXPECT_EQ(counts.at("notes_left_out"), 2u);
  EXPECT_EQ(counts.at("topics_empty"), 1u);
  EXPECT_EQ(model.asked[0].schema["properties"]["topics"]["maxItems"], 5);
  // 25 tokens for each of the three notes and two actions, plus 200.
  EXPECT_EQ(model.asked[1].max_tokens, 25u * 5 + 200);
  // Notes may be left out, so their choices include "(none)"; those of the actions do not.
  EXPECT_EQ(model.asked[1].schema["properties"]["n1"]["enum"], Json::array({"Budget", "Hiring", "(none)"}));
  EXPECT_EQ(model.asked[1].schema["properties"]["a1"]["enum"], Json::array({"Budget", "Hiring"}));
}

TEST(LocalTopics, WithNothingToSortBothQuestionsAreStillAsked) {
  ScriptedModel model;
  model.on("topics", Json{{"topics", {"(none)"}}});
  model.on("assign", Json::object());
  minutes::Diagnostics counts;
  auto got = minutes::topics(model, local_test::prompts_here(), {}, {}, 3, counts);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  // With no items, only the fixed 200 of the token limit remains.
  EXPECT_EQ(model.asked.at(1).max_tokens, 200u);
  EXPECT_EQ(model.asked.at(1).schema["required"], Json::array());
  EXPECT_EQ(counts.at("topics_empty"), 1u);
}

}  // namespace
