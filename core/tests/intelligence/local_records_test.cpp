/*
 * Checks how model answers and saved windows are turned from JSON into records, and how a window
 * is written back. The readers return either a complete record or an error, so one bad element
 * loses the whole answer. Answers go through a plain parse, while windows go through a strict one
 * that also refuses a key given twice. Optional fields may be missing or null, and both read as no
 * value.
 */
#include "intelligence/local/minutes/records.hpp"

#include <gtest/gtest.h>

#include "intelligence/local/fields.hpp"
#include "intelligence/local/names.hpp"
#include "intelligence/local/summary.hpp"

namespace {

using namespace core::intelligence::local;
using Json = nlohmann::ordered_json;

// Throws on text that is not JSON, so the bad inputs given to it have to be well formed and wrong
// only in their shape.
Json parsed(const char* text) { return Json::parse(text); }

// A window read from text as the checkpoint reads its windows: strictly, a key given twice refused.
std::expected<minutes::Window, std::string> window_from_text(std::string_view text) {
  // A parse error and a reading error come back in the same way, as a message, so the tests need
  // not tell the two steps apart.
  auto value = fields::parse(text);
  if (!value) return std::unexpected(value.error());
  return minutes::read_window(*value);
}

TEST(LocalRecords, NotesReadByTheirRules) {
  EXPECT_EQ(*minutes::read_notes(parsed("{}")), minutes::Notes{});
  // A list may be left out, which reads as empty, but a null in its place is refused.
  EXPECT_FALSE(minutes::read_notes(parsed(R"({"points": null})")));
  // The first point has a "reason" that no field takes and that is skipped whatever it holds. It
  // also lacks decided_ref where the second gives null, and the two must read alike.
  auto n = minutes::read_notes(parsed(R"({"points": [
      {"topic": "t", "kind": "k", "what": "w", "refs": [], "reason": {"any": [1]}},
      {"topic": "t", "kind": "not in the list", "what": "", "decided_ref": null, "refs": ["u000001"]}],
    "actions": [{"todo": "x", "refs": ["u000002"], "owner": null}],
    "terms": [{"spelling": "K8s", "kind": "product", "note": "n"}]})"));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->points.size(), 2u);
  EXPECT_FALSE(n->points[0].decided_ref);
  EXPECT_FALSE(n->points[1].decided_ref);
  // The kind is kept as written, even one outside the expected kinds, so reading is not the place
  // where kinds are checked.
  EXPECT_EQ(n->points[1].kind, "not in the list");
  EXPECT_FALSE(n->actions[0].owner);
  EXPECT_EQ(n->terms[0].spelling, "K8s");

  for (const char* bad : {R"({"points": [{"topic": "t", "kind": "k", "what": "w"}]})",
                          R"({"points": [{"topic": 1, "kind": "k", "what": "w", "refs": []}]})",
                          R"({"actions": [{"todo": "x", "refs": [3]}]})",
                          R"({"actions": [{"todo": "x", "refs": [], "when_said": 5}]})", R"([1])", R"(5)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(minutes::read_notes(parsed(bad)));
  }
  // The message names the missing field, here "refs".
  EXPECT_NE(minutes::read_notes(parsed(R"({"points": [{"topic": "t", "kind": "k", "what": "w"}]})")).error().find("refs"),
            std::string::npos);
  // A record may give its fields by position; elements past them are skipped.
  auto by_position = minutes::read_notes(parsed(R"([[["t", "k", "w", null, ["u000001"], "extra"]], [], []])"));
  ASSERT_TRUE(by_position) << by_position.error();
  // The fourth position is decided_ref and the fifth refs, so null fills the optional field and
  // "extra", the sixth, is dropped.
  EXPECT_EQ(by_position->points, (std::vector<minutes::Point>{{"t", "k", "w", std::nullopt, {"u000001"}}}));
  EXPECT_EQ(*minutes::read_notes(parsed("[]")), minutes::Notes{});
  // Three positions stop short of refs, which is required, so the record fails just as it does
  // when given by keys.
  EXPECT_FALSE(minutes::read_notes(parsed(R"([[["t", "k", "w"]]])")));
}

TEST(LocalRecords, WindowWrittenWithEveryKeyAndReadBack) {
  minutes::Window w;
  // The text mixes quotes, a tab, a control character and Chinese, so that the trip to JSON and
  // back covers escaping.
  w.notes.points.push_back({"Budget", "decision", "Raise \"it\"\t\x01 预算", std::nullopt, {"u000001"}});
  w.notes.actions.push_back({"Send", std::nullopt, {}, "Li", std::nullopt});
  w.corrected.push_back({"u000001", "[u000001 00:01] S1: fixed"});
  w.fixed.push_back({"u000001", "jon", "John"});
  const std::string text = minutes::to_json(w).dump(2, ' ', false);
  EXPECT_NE(text.find("\"decided_ref\": null"), std::string::npos);
  EXPECT_NE(text.find("\"terms\": []"), std::string::npos);
  EXPECT_NE(text.find("\\t\\u0001 预算"), std::string::npos);
  const auto notes_at = text.find("\"notes\""), corrected_at = text.find("\"corrected\""), fixed_at = text.find("\"fixed\"");
  // Comparing positions in the text checks the order of the keys, which a comparison of the
  // records read back could not show.
  EXPECT_TRUE(notes_at < corrected_at && corrected_at < fixed_at);
  auto back = window_from_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, w);

  auto bare = window_from_text(R"({"notes": {}})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->corrected.empty() && bare->fixed.empty());
  // Only "notes" is required in a window, as the bare one above shows.
  EXPECT_FALSE(window_from_text(R"({"corrected": []})"));
  // A corrected line is a pair of exactly two texts. One or three are refused, unlike the records
  // in notes, where extra positions are skipped.
  EXPECT_FALSE(window_from_text(R"({"notes": {}, "corrected": [["u1"]]})"));
  EXPECT_FALSE(window_from_text(R"({"notes": {}, "corrected": [["u1", "a", "b"]]})"));
  // An ordinary parse would let the second "notes" through without a word, so the strict one has
  // to report it and name the key.
  auto twice = window_from_text(R"({"notes": {}, "notes": {}})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("notes"), std::string::npos);
}

// Covers the answers of the other passes, each with one good form and one that lacks a required
// field.
TEST(LocalRecords, PassAnswersReadOrFailAsAWhole) {
  auto items = minutes::read_items(parsed(R"({"items": [
      {"id": "a1", "status": "named", "line": "u000001", "who_words": "Li"},
      {"id": "a2", "status": "named", "line": "u000002", "who_words": "me", "reply": "u000003"}]})"));
  ASSERT_TRUE(items);
  EXPECT_FALSE((*items)[0].reply);
  EXPECT_EQ((*items)[1].reply, "u000003");
  // The first item is complete, yet it is not returned on its own: the second lacks who_words, and
  // that fails the list.
  EXPECT_FALSE(minutes::read_items(parsed(R"({"items": [
      {"id": "a1", "status": "named", "line": "u000001", "who_words": "Li"},
      {"id": "a2", "status": "named", "line": "u000002"}]})")));
  auto steps = minutes::read_steps(parsed(R"({"steps": [{"id": "a1", "todo": "Send it", "due": null}]})"));
  ASSERT_TRUE(steps);
  EXPECT_FALSE((*steps)[0].due);
  EXPECT_FALSE(minutes::read_steps(parsed(R"({"steps": [{"id": "a1"}]})")));

  EXPECT_TRUE(names::read_answer(parsed("{}"))->names.empty());
  EXPECT_TRUE(names::read_answer(parsed(R"({"names": []})"))->names.empty());
  EXPECT_EQ(names::read_answer(parsed(R"({"names": [{"line": "u1", "name": "Li", "how": "self"}]})"))->names.size(), 1u);
  EXPECT_FALSE(names::read_answer(parsed(R"({"names": [{"line": "u1", "name": "Li"}]})")));

  auto background = summary::read_background(parsed(R"({"summary": "s", "background": [{"term": "a", "text": "b"}]})"));
  ASSERT_TRUE(background);
  EXPECT_EQ((*background)[0], (summary::Background{"a", "b"}));
  // A summary alone is not enough here, since the background list is required even though the
  // answer has other content.
  EXPECT_FALSE(summary::read_background(parsed(R"({"summary": "s"})")));
}

}  // namespace
