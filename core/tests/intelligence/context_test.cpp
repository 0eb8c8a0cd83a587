/*
 * Pins how c::merge folds the context of an answer into the current one, and which shapes it turns
 * away. A merge ends as Changed with the new context, Unchanged, or Invalid with a pointer. Lists
 * grow by key, notes by appending, and an agenda is taken only while there is none.
 */
#include "intelligence/context.hpp"

#include <gtest/gtest.h>

namespace c = core::intelligence::context;
using c::Json;

namespace {
// Unchanged and Invalid both give null, so a missing change shows up as a mismatch.
Json merged_or_null(const Json& current, const Json& answer) {
  auto m = c::merge(current, answer);
  if (auto* changed = std::get_if<c::Changed>(&m)) return changed->context;
  return nullptr;
}
}  // namespace

TEST(Context, AttendeesAndTermsMergeByKey) {
  const Json current = Json::parse(R"({"attendees":["Li Na"],"terms":["Kube",{"spelling":"Q3","note":""}]})");
  // Keys are trimmed and compared without case, and the spelling already stored wins. Entries
  // without a name are compared whole. For Q3 the blank note is filled in.
  const Json answer = Json::parse(R"({"attendees":[" li na ",{"name":"LI NA"},{"role":"x"},{"role":"x"}],
    "terms":["kube",{"spelling":"q3","aliases":["Q-3","q-3",7],"note":"quarter"},{"spelling":"  "},3,"New"]})");
  EXPECT_EQ(merged_or_null(current, answer), Json::parse(R"({"attendees":["Li Na",{"role":"x"}],
    "terms":["Kube",{"spelling":"Q3","note":"quarter","aliases":["Q-3"]},"New"]})"));
}

TEST(Context, NotesAccumulateAndAgendaIsNeverReplaced) {
  const Json current = Json::parse(R"({"notes":"first  \n","agenda":[]})");
  Json once = merged_or_null(current, Json::parse(R"({"notes":" second ","agenda":"plan"})"));
  // Both sides are trimmed and joined by one blank line.
  EXPECT_EQ(once["notes"], "first\n\nsecond");
  EXPECT_EQ(once["agenda"], "plan");
  // The same note again is appended again; a blank note and another agenda add nothing.
  EXPECT_EQ(merged_or_null(once, Json::parse(R"({"notes":"second","agenda":"other"})")),
            Json::parse(R"({"notes":"first\n\nsecond\n\nsecond","agenda":"plan"})"));
  EXPECT_TRUE(std::holds_alternative<c::Unchanged>(c::merge(once, Json::parse(R"({"notes":"  "})"))));
  EXPECT_EQ(c::joined_notes(once, Json::parse(R"({"notes":" third "})")), "first\n\nsecond\n\nthird");
  EXPECT_EQ(c::joined_notes(Json::object(), Json::parse(R"({"notes":" third "})")), "third");
  EXPECT_FALSE(c::joined_notes(once, Json::parse(R"({"notes":3})")));
}

TEST(Context, UnchangedInvalidAndReplacedShapes) {
  EXPECT_TRUE(std::holds_alternative<c::Unchanged>(c::merge(Json::object(), Json::array())));
  EXPECT_TRUE(std::holds_alternative<c::Unchanged>(c::merge(nullptr, Json::parse(R"({"previous":"x"})"))));
  EXPECT_EQ(merged_or_null("a string", Json::parse(R"({"notes":"n"})")), Json::parse(R"({"notes":"n"})"));
  auto invalid = c::merge(Json::parse(R"({"terms":["a","b"]})"), Json::parse(R"({"terms":["x|y"]})"));
  ASSERT_TRUE(std::holds_alternative<c::Invalid>(invalid));
  // The index counts in the merged list: a and b come first, so the bad term is number 2.
  EXPECT_EQ(std::get<c::Invalid>(invalid).pointer, "/terms/2");
}

TEST(Context, FirstProblemInDocumentOrder) {
  EXPECT_EQ(c::first_problem(3)->first, "/");
  EXPECT_EQ(c::first_problem(3)->second, "is not an object");
  EXPECT_EQ(c::first_problem(Json::parse(R"({"terms":["a",{"note":"x"}]})"))->first, "/terms/1");
  EXPECT_EQ(c::first_problem(Json::parse(R"({"attendees":[""],"previous":1})"))->first, "/attendees/0");
  // The same two problems as above in the other order: the one written first wins.
  EXPECT_EQ(c::first_problem(Json::parse(R"({"previous":1,"attendees":[""]})"))->first, "/previous");
  EXPECT_FALSE(c::first_problem(Json::parse(R"({"other":1})")));
}
