// The next steps: actions grouped by owner and topic, one step asked per group, tidied and referenced.
#include "intelligence/local/minutes/steps.hpp"

#include "intelligence/local/minutes/prompt.hpp"
#include "intelligence/local/text.hpp"
#include "local/passes_fixture.hpp"

namespace {

using namespace local_test;
using namespace core::intelligence::local;
using minutes::Diagnostics;

// Takes the fields in the order that reads best in the tables below. The action itself holds said
// before the refs and owner, so the braces reorder them. The number is the action's position,
// which decides the order within a group.
minutes::Timed<minutes::Action> timed(std::uint32_t at, std::string todo, std::optional<std::string> owner,
                                      std::vector<std::string> refs, std::optional<std::string> said = std::nullopt,
                                      std::optional<std::string> owner_ref = std::nullopt) {
  return {at, {std::move(todo), std::move(said), std::move(refs), std::move(owner), std::move(owner_ref)}};
}
Json step(std::string id, std::string todo, Json due = nullptr) { return {{"id", id}, {"todo", todo}, {"due", due}}; }

// Runs the pass against scripted answers: serve queues them and asked returns the request bodies
// that came in. The language object keeps a reference to the client, so the client from serve has
// to outlive it.
class LocalSteps : public LocalPass {
 protected:
  // Asks through the real client; finishing is the language check's, here a pass-through.
  minutes::InLanguage language(client::Model& model) {
    return {[&model](std::string_view label, std::string_view prompt, const Json& schema, std::uint32_t limit) {
              return model.answer(label, prompt, schema, limit);
            },
            [](std::string_view text, std::uint32_t) { return std::string(text); }};
  }
};

TEST_F(LocalSteps, GroupsByOwnerAndTopicAreAskedOnceAndEachGivesOneStep) {
  const auto en = meeting("en");
  // Six actions make five groups, since a group needs the same owner and the same topic. The two
  // Release actions merge, while Deck and Freeze split by owner. Positions are out of order on
  // purpose: 41 stands after 100, and 5 after 150.
  const std::vector<minutes::StepTopic> topics = {
      {"Release", {timed(100, "Update the notes", "{S1}", {"u000006"}, "tonight"), timed(41, "Ship it", "{S1}", {"u000003"})}},
      {"Deck", {timed(70, "Send the deck", std::nullopt, {"u000004"}), timed(75, "Confirm", "{S2}", {"u000005"})}},
      {"Freeze", {timed(150, "Plan the freeze", "{S1}", {"u000008"}), timed(5, "Book a room", "{S10}", {"u000001"})}},
  };
  auto& model = serve({answer({{"steps",
                                {step("g2", "{S1} will ship it", "Friday 7 March"), step("g3", "{S1}"),
                                 step("g3", "ignored"), step("g1", "Book the room", "(settled)"),
                                 step("g4", "Confirm the deck", "明天"), step("g9", "no such group")}}})});
  Diagnostics d;
  // Byte order compares the fourth characters of "{S10}" and "{S1}", where "0" (0x30) is below "}"
  // (0x7D). So {S10} is g1 although its topic comes last in the list.
  auto got = minutes::next_steps(language(model), prompts("en"), topics, en.section("WHEN"), "en",
                                 text::speakers(en.lines), minutes::positions(en.lines), d);
  ASSERT_TRUE(got) << got.error().said().value_or("");
  // Owners in byte order ("{S10}" before "{S1}"), one owner's groups by their earliest action, nobody's last.
  EXPECT_EQ(*got, Json::parse(R"([
    {"todo": "Book the room", "owner": "{S10}", "due": null, "refs": ["u000001"]},
    {"todo": "Ship it", "owner": "{S1}", "due": "Friday 7 March", "refs": ["u000003", "u000006"]},
    {"todo": "{S1}", "owner": "{S1}", "due": null, "refs": ["u000008"]},
    {"todo": "Confirm the deck", "owner": "{S2}", "due": null, "refs": ["u000005"]},
    {"todo": "Send the deck", "owner": null, "due": null, "refs": ["u000004"]}])"));
  // The removed due of g4 gives cjk_removed, the "{S1} will" cut from g2 gives step_doer_stripped,
  // and the unanswered g5 gives step_missing. The bare "{S1}" of g3 stays as it is and is not
  // counted.
  EXPECT_EQ(d, (Diagnostics{{"cjk_removed", 1}, {"step_doer_stripped", 1}, {"step_missing", 1}}));

  const auto bodies = asked();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(name_of(bodies[0]), "steps");
  // The token limit grows with the number of groups: five groups give 80 * 5 + 300 = 700.
  EXPECT_EQ(bodies[0]["max_tokens"], 80 * 5 + 300);
  const auto p = prompts("en");
  const std::string groups =
      "g1: owner {S10}, matter: Freeze\n- Book a room (time: no time said)\n\n"
      "g2: owner {S1}, matter: Release\n- Ship it (time: no time said)\n- Update the notes (time: tonight)\n\n"
      "g3: owner {S1}, matter: Freeze\n- Plan the freeze (time: no time said)\n\n"
      "g4: owner {S2}, matter: Deck\n- Confirm (time: no time said)\n\n"
      "g5: owner nobody named, matter: Deck\n- Send the deck (time: no time said)";
  const std::string when(en.section("WHEN"));
  EXPECT_EQ(prompt_of(bodies[0]), minutes::fill_prompt(p, "steps", {{"when", when},
                                                                     {"calendar", words::calendar(p.words, when)},
                                                                     {"groups", groups}}));
  EXPECT_NE(prompt_of(bodies[0]).find("Today is Wednesday 5 March 2025."), std::string::npos);
  const Json& schema = schema_of(bodies[0]);
  EXPECT_TRUE(closed(schema)) << schema.dump(2);
  EXPECT_EQ(schema["properties"]["steps"]["minItems"], 5);
  // The schema allows just the ids that were asked about. The scripted g9 above ignores it, which
  // shows that the pass checks the ids itself as well.
  EXPECT_EQ(schema["properties"]["steps"]["items"]["properties"]["id"]["enum"], Json({"g1", "g2", "g3", "g4", "g5"}));
  EXPECT_EQ(schema["properties"]["steps"]["items"]["properties"]["todo"]["maxLength"], 160);
  EXPECT_EQ(schema["properties"]["steps"]["items"]["properties"]["due"]["anyOf"][0]["maxLength"], 40);
}

TEST_F(LocalSteps, ChineseStepsAroundTheYearsEndAndAnswersThatCannotBeUsed) {
  const auto zh = meeting("zh");
  std::vector<std::string> many;
  for (int i = 1; i <= 6; ++i) many.push_back("u00000" + std::to_string(i));
  // The four actions of the second topic share one owner, so they form one group, and their refs
  // are merged without repeats: six remain, not 24. {S1} sorts before {S2}, so this topic becomes
  // g1 although it is listed second.
  const std::vector<minutes::StepTopic> topics = {
      {"纪要", {timed(52, "整理会议纪要", "{S2}", {"u000004"}, "月底前", "u000004")}},
      {"测试", {timed(85, "通义测试", "{S1}", many, std::nullopt, "u000006"), timed(90, "写报告", "{S1}", many),
                timed(95, "复盘", "{S1}", many), timed(99, "归档", "{S1}", many)}},
  };
  // The first pass uses one answer and the second uses both unreadable ones, so a reply that is
  // not JSON is asked for once more before the fallback. That makes the three requests counted at
  // the end.
  auto& model = serve({answer({{"steps", {step("g2", "{S2}负责整理纪要", "12月31日（星期三）"), step("g1", "{S1}会测试")}}}),
                       content("not json"), content("not json")});
  const auto p = prompts("zh");
  Diagnostics d;
  auto got = minutes::next_steps(language(model), p, topics, zh.section("WHEN"), "zh", text::speakers(zh.lines),
                                 minutes::positions(zh.lines), d);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0]["todo"], "测试");
  EXPECT_EQ((*got)[0]["owner"], "{S1}");
  EXPECT_EQ((*got)[0]["refs"].size(), 6u);
  EXPECT_EQ((*got)[1], Json::parse(R"({"todo": "整理纪要", "owner": "{S2}", "due": "12月31日（星期三）", "refs": ["u000004"]})"));
  EXPECT_EQ(d, (Diagnostics{{"step_doer_stripped", 2}}));
  // The calendar spells out the days past the year's end.
  const std::string prompt = prompt_of(asked()[0]);
  // The meeting's Monday is 29 December, so its week runs on to Sunday 4 January and the next
  // begins on 5 January. The month's last day stays 31 December.
  for (const char* line : {"今天是2025年12月29日（星期一）。", "明天是12月30日（星期二），后天是12月31日（星期三）。",
                           "本周：12月29日（星期一）、12月30日（星期二）、12月31日（星期三）、1月1日（星期四）、"
                           "1月2日（星期五）、1月3日（星期六）、1月4日（星期日）",
                           "下周：1月5日（星期一）、", "本月最后一天是12月31日（星期三）。",
                           "g1：负责人 {S1}，事项：测试\n- 通义测试（时间：未说明时间）",
                           "g2：负责人 {S2}，事项：纪要\n- 整理会议纪要（时间：月底前）"})
    EXPECT_NE(prompt.find(line), std::string::npos) << line << "\n" << prompt;

  // An answer that is not JSON: each group takes its first action's todo.
  Diagnostics unread;
  auto fallback = minutes::next_steps(language(model), p, topics, zh.section("WHEN"), "zh", text::speakers(zh.lines),
                                      minutes::positions(zh.lines), unread);
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)[0]["todo"], "通义测试");
  EXPECT_EQ((*fallback)[1]["todo"], "整理会议纪要");
  EXPECT_EQ(unread, (Diagnostics{{"step_missing", 2}}));

  // No actions: nothing is asked.
  Diagnostics none;
  // A topic without actions gives no group, so the empty date section and the empty speaker and
  // position lists are never needed.
  auto empty = minutes::next_steps(language(model), p, {{"空", {}}}, "", "zh", {}, {}, none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(asked().size(), 3u);
}

TEST_F(LocalSteps, AFailedAskEndsThePass) {
  auto& model = serve({Json{{"status", 500}, {"body", "oops"}}});
  Diagnostics d;
  auto got = minutes::next_steps(language(model), prompts("en"), {{"T", {timed(1, "Do", std::nullopt, {})}}}, "", "en", {},
                                 {}, d);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<Failure::Call>());
}

TEST(LocalStepWording, ALeadingDoerGoesWhereTheLanguagesPatternFindsIt) {
  struct Case {
    const char* wording;
    const char* lang;
    std::optional<std::string> out;
  };
  // No value means the wording stays as it was, either because it does not open with a doer or
  // because nothing would be left after it. English needs a space after the doer and Chinese does
  // not, hence the two outcomes for "{S2}will send". English also gets a capital on what remains,
  // even for "é", while the French case loses the doer and "will" but stays in lower case.
  const Case cases[] = {
      {"{S2} will send the slides", "en", "Send the slides"},
      {"{S2} should éditer", "en", "Éditer"},
      {"{S2}", "en", std::nullopt},
      {"{S2}will send", "en", std::nullopt},
      {"{S2}will send", "zh", "will send"},
      {"{S1}负责整理纪要", "zh", "整理纪要"},
      {"{S1}", "zh", std::nullopt},
      {"{S1} will do it", "fr", "do it"},
      {"Send it, {S1}", "en", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(minutes::without_doer(c.wording, c.lang), c.out) << c.wording;
  EXPECT_EQ(minutes::bracketed_phrases(prompts("zh").words), (std::vector<std::string>{"已定", "已定", "未定"}));
}

}  // namespace
