// Owners of a window's actions: what the model names, taken only where the transcript confirms it.
#include "intelligence/local/minutes/owners.hpp"

#include "intelligence/local/minutes/prompt.hpp"
#include "local/passes_fixture.hpp"

namespace {

using namespace local_test;
using namespace core::intelligence::local;
using minutes::Diagnostics;

// Leaves the three optional fields empty, so an owner found on the action later was put there by
// resolve_owner.
minutes::Action act(std::string todo, std::vector<std::string> refs) {
  return {std::move(todo), std::nullopt, std::move(refs), std::nullopt, std::nullopt};
}
// nlohmann turns a list of pairs that start with a string into a JSON object. Without a reply
// argument the key is still there, holding null: the model names no accepting line.
Json item(std::string id, std::string status, std::string line, std::string who, Json reply = nullptr) {
  return {{"id", id}, {"status", status}, {"line", line}, {"who_words", who}, {"reply", reply}};
}
Json items(Json list) { return {{"items", list}}; }

// A small meeting of the given speakers and texts, u000001 on.
input::Input custom(std::string lang, std::vector<std::pair<std::string, std::string>> said) {
  // Ids and times are padded for one digit only, so at most nine lines fit: the ninth is u000009
  // at 00:08, a tenth would come out as u0000010.
  std::string text = "@@QUORVEL-LOCAL minutes " + lang + "\n@@TRANSCRIPT\n";
  for (std::size_t i = 0; i < said.size(); ++i)
    text += "[u00000" + std::to_string(i + 1) + " 00:0" + std::to_string(i) + "] " + said[i].first + ": " +
            said[i].second + "\n";
  return *input::build(text);
}

class LocalOwners : public LocalPass {};

// Each case is one action and one scripted answer. The answer is not enough by itself: its words
// must stand on the named line or on a near one of the same speaker, and the transcript must show
// that speaker taking the action on, another accepting it, or only one other person to ask.
// Otherwise the action stays without an owner and owner_none is counted.
TEST_F(LocalOwners, OnlyOwnersTheTranscriptConfirmsAreTaken) {
  const auto en = meeting("en");
  const auto zh = meeting("zh");
  // The 嗯。 of S2 does not count as an acceptance, but with two speakers the one asked can only be
  // S2. The question's own line u000001 then becomes the owner_ref.
  const auto two = custom("zh", {{"S1", "你来整理一下。"}, {"S2", "嗯。"}, {"S1", "下一个议题。"}});
  const auto near = custom("en", {{"S1", "I will take the budget."}, {"S2", "ok"}, {"S1", "Anyone else?"},
                                  {"S2", "we decided that"}, {"S1", "me too"}});
  struct Case {
    const char* name;
    const input::Input* in;
    std::vector<std::string> refs;
    Json answer;
    std::optional<std::string> owner, owner_ref;
    // Compared whole, so a counter that should not have moved fails the case too. Finding the
    // words on a neighbouring line is counted apart from the outcome, hence two entries in some
    // cases.
    Diagnostics counted;
  };
  // A reply named by the model is only a hint: u000002 comes before the question u000004, so it is
  // passed over and u000005 is found as if none were named. "We" does stand on u000008, but the
  // excerpt of an action citing u000001 ends at u000005. 那就定在 is found on u000003, the same
  // speaker's line before, yet takes nothing on, so both owner_neighbour_line and owner_none
  // count.
  const std::vector<Case> cases = {
      {"the speaker takes it on", &en, {"u000006"}, items({item("a1", "assigned", "u000006", "I'll")}), "{S1}", "u000006",
       {{"owner_self", 1}}},
      {"asked and accepted by another", &en, {"u000004"}, items({item("a1", "assigned", "u000004", "you")}), "{S2}",
       "u000005", {{"owner_reply", 1}}},
      {"the reply the model names", &en, {"u000004"}, items({item("a1", "assigned", "u000004", "you", "u000005")}),
       "{S2}", "u000005", {{"owner_reply", 1}}},
      {"a reply before the question is never taken", &en, {"u000004"},
       items({item("a1", "assigned", "u000004", "you", "u000002")}), "{S2}", "u000005", {{"owner_reply", 1}}},
      {"a group addressed", &en, {"u000004"}, items({item("a1", "assigned", "u000004", "can you send")}), std::nullopt,
       std::nullopt, {{"owner_none", 1}}},
      {"an opinion", &en, {"u000002"}, items({item("a1", "assigned", "u000002", "I think")}), std::nullopt, std::nullopt,
       {{"owner_none", 1}}},
      {"a name is never the owner", &en, {"u000001"}, items({item("a1", "assigned", "u000001", "Ann")}), std::nullopt,
       std::nullopt, {{"owner_none", 1}}},
      {"words the line lacks", &en, {"u000006"}, items({item("a1", "assigned", "u000006", "we will")}), std::nullopt,
       std::nullopt, {{"owner_none", 1}}},
      {"a line outside the excerpt", &en, {"u000001"}, items({item("a1", "assigned", "u000008", "We")}), std::nullopt,
       std::nullopt, {{"owner_none", 1}}},
      {"a line of no transcript", &en, {"u000001"}, items({item("a1", "assigned", "u999999", "I")}), std::nullopt,
       std::nullopt, {{"owner_none", 1}}},
      {"blank words", &en, {"u000006"}, items({item("a1", "assigned", "u000006", "  ")}), std::nullopt, std::nullopt,
       {{"owner_none", 1}}},
      {"no items", &en, {"u000006"}, Json{{"other", 1}}, std::nullopt, std::nullopt, {{"owner_none", 1}}},
      {"an unreadable item", &en, {"u000006"}, items({Json{{"id", "a1"}}}), std::nullopt, std::nullopt,
       {{"owner_none", 1}}},
      {"asked, and accepted two lines later", &zh, {"u000004"}, items({item("a1", "已指派", "u000004", "你")}), "{S2}",
       "u000006", {{"owner_reply", 1}}},
      {"two speakers, one asks the other", &two, {"u000001"}, items({item("a1", "已指派", "u000001", "你")}), "{S2}",
       "u000001", {{"owner_two_party", 1}}},
      {"我来 on the named line", &zh, {"u000006"}, items({item("a1", "已指派", "u000006", "我来")}), "{S2}", "u000006",
       {{"owner_self", 1}}},
      {"found on the speaker's line before", &zh, {"u000004"}, items({item("a1", "已指派", "u000004", "那就定在")}),
       std::nullopt, std::nullopt, {{"owner_neighbour_line", 1}, {"owner_none", 1}}},
      {"a long line of another stops the search", &zh, {"u000004"},
       items({item("a1", "已指派", "u000004", "我们今天")}), std::nullopt, std::nullopt, {{"owner_none", 1}}},
      {"found past a short line of another", &near, {"u000003"}, items({item("a1", "assigned", "u000003", "I will")}),
       "{S1}", "u000001", {{"owner_neighbour_line", 1}, {"owner_self", 1}}},
      {"not past a long one", &near, {"u000003"}, items({item("a1", "assigned", "u000003", "me too")}), std::nullopt,
       std::nullopt, {{"owner_none", 1}}},
  };
  std::vector<Json> replies;
  // Queued in table order before the first call, so the loop below must run the cases in that
  // order with one chat request each; a second request would take the next case's answer.
  for (const auto& c : cases) replies.push_back(answer(c.answer));
  auto& model = serve(replies);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnostics d;
    minutes::Notes notes;
    notes.actions.push_back(act("Do it", c.refs));
    auto got = minutes::resolve_owner(model, prompts(c.in->lang), notes, 0, c.in->lines, minutes::positions(c.in->lines), d);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->actions.size(), 1u);
    EXPECT_EQ(got->actions[0].owner, c.owner);
    EXPECT_EQ(got->actions[0].owner_ref, c.owner_ref);
    EXPECT_EQ(d, c.counted);
  }
}

TEST_F(LocalOwners, ActionsAreAskedWithTheirExcerptsAndSuggestionsRemoved) {
  const auto in = lines_input(50);
  const auto where = minutes::positions(in.lines);
  // a1 is answered twice and a4 not at all; both are kept without an owner. a2 has the same kind
  // of words as the first a1, so its status alone is what removes it.
  auto& model = serve({answer(items({item("a1", "assigned", "u000011", "I"), item("a2", "suggestion", "u000041", "I"),
                                     item("a3", "assigned", "u000009", "x"), item("a1", "unclear", "u000011", "x")})),
                       content("no json"), content("no json")});
  minutes::Notes notes;
  notes.actions = {act("Send\nthe deck", {"u000011"}), act("Maybe later", {"u000041"}), act("Span", {"u000011", "u000031"}),
                   act("Nowhere", {"u999999"})};
  Diagnostics d;
  auto got = minutes::resolve_owner(model, prompts("en"), notes, 20, in.lines, where, d);
  ASSERT_TRUE(got);
  // The suggestion goes; the rest keep their order, none with an owner ("I" is on no line's start here).
  ASSERT_EQ(got->actions.size(), 3u);
  // The action keeps its line break; only the prompt below turns it into a space.
  EXPECT_EQ(got->actions[0].todo, "Send\nthe deck");
  EXPECT_EQ(got->actions[1].todo, "Span");
  EXPECT_EQ(got->actions[2].todo, "Nowhere");
  EXPECT_EQ(d, (Diagnostics{{"owner_none", 3}, {"owner_suggestion_dropped", 1}}));

  const auto body = asked().at(0);
  EXPECT_EQ(name_of(body), "owner");
  // 60 tokens for each action plus 300, so 540 for these four.
  EXPECT_EQ(body["max_tokens"], 60 * 4 + 300);
  // Takes indexes, end excluded, while ids count from 1. u000011 is index 10, so its excerpt is 7
  // to 14, or u000008 to u000015. "Span" runs from index 10 to 30, 21 lines, and is cut to 8 to
  // 23. "Nowhere" falls back on the window's first line, 20, which gives 17 to 24.
  auto block = [&](std::string head, std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) head += "\n  " + in.lines[i].whole;
    return head;
  };
  // Single refs: lo - 3 to hi + 5; a span past 16 lines: lo - 2 to lo + 14; no known ref: the window's first line.
  const std::string items_text = block("a1 Send the deck", 7, 15) + "\n\n" + block("a2 Maybe later", 37, 45) + "\n\n" +
                                 block("a3 Span", 8, 24) + "\n\n" + block("a4 Nowhere", 17, 25);
  EXPECT_EQ(prompt_of(body), minutes::fill_prompt(prompts("en"), "owner", {{"items", items_text}}));
  const Json& schema = schema_of(body);
  EXPECT_TRUE(closed(schema)) << schema.dump(2);
  const Json& one = schema["properties"]["items"];
  EXPECT_EQ(one["minItems"], 4);
  EXPECT_EQ(one["maxItems"], 4);
  EXPECT_EQ(one["items"]["properties"]["id"]["enum"], Json({"a1", "a2", "a3", "a4"}));
  EXPECT_EQ(one["items"]["properties"]["status"]["enum"], Json({"assigned", "suggestion", "unclear"}));
  // Compared as text, which pins the key order too, as Json keeps the order of insertion.
  EXPECT_EQ(one["items"]["properties"]["who_words"].dump(), R"({"type":"string","maxLength":40})");
  // Three of the excerpts overlap (7 to 14, 8 to 23, 17 to 24), yet an id is offered once, in
  // transcript order: 18 ids from the first run and 8 from the second.
  std::vector<std::string> expected;
  for (std::size_t i = 7; i < 25; ++i) expected.push_back(in.lines[i].id);
  for (std::size_t i = 37; i < 45; ++i) expected.push_back(in.lines[i].id);
  EXPECT_EQ(one["items"]["properties"]["line"]["enum"], Json(expected));
  EXPECT_EQ(one["items"]["properties"]["reply"]["anyOf"][0]["enum"], Json(expected));

  // No actions: nothing asked. An answer that is not JSON: every action kept without owner.
  Diagnostics quiet;
  EXPECT_TRUE(minutes::resolve_owner(model, prompts("en"), minutes::Notes{}, 0, in.lines, where, quiet));
  EXPECT_TRUE(quiet.empty());
  EXPECT_EQ(asked().size(), 1u);
  Diagnostics none;
  // The notes still hold four actions, as the earlier call returned a changed copy. With no status
  // to read, a suggestion cannot be told apart, so "Maybe later" stays as well.
  auto unread = minutes::resolve_owner(model, prompts("en"), notes, 0, in.lines, where, none);
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->actions.size(), 4u);
  EXPECT_EQ(none, (Diagnostics{{"owner_none", 4}}));
}

TEST_F(LocalOwners, AFailedCallLeavesTheActionsAsTheyWere) {
  auto& model = serve({Json{{"exit", 3}}});
  minutes::Notes notes;
  notes.actions.push_back(act("Do it", {"u000001"}));
  Diagnostics d;
  const auto en = meeting("en");
  auto got = minutes::resolve_owner(model, prompts("en"), notes, 0, en.lines, minutes::positions(en.lines), d);
  // A failed call is an error for the caller and counts nothing, unlike an unreadable answer,
  // which gives back the actions and counts owner_none.
  ASSERT_FALSE(got);
  EXPECT_TRUE(d.empty());
}

}  // namespace
