// The notes of a window asked of the stand-in model, and the rules that check them.
#include "intelligence/local/minutes/notes.hpp"

#include "intelligence/local/minutes/prompt.hpp"
#include "intelligence/local/minutes/windows.hpp"
#include "local/passes_fixture.hpp"

namespace {

using namespace local_test;
using namespace core::intelligence::local;
using minutes::Diagnostics;
using minutes::Stretch;

// Scripted answers are sent through window_notes, and the checked notes, the counters and the
// recorded requests are compared with what the rules should give. The small builders below make
// the parts of an answer, which the fixture wraps as replies and serves in order, so the calls of
// a test must follow its script. asked() adds up over a whole test, which is why the expected
// request counts grow from call to call. The last tests turn to bounded(), which trims an answer,
// and windows(), which counts tokens and cuts the meeting.
std::vector<std::string> ids(const input::Input& in, std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(in.lines[i].id);
  return out;
}

// decided is a Json and not a string so that a test can pass nullptr for a point without a
// settling line.
Json point(std::string kind, std::string what, Json decided, std::vector<std::string> refs) {
  return {{"topic", "Release"}, {"kind", kind}, {"what", what}, {"decided_ref", decided}, {"refs", refs}};
}
Json action(std::string todo, std::vector<std::string> refs) {
  return {{"todo", todo}, {"when_said", nullptr}, {"refs", refs}};
}
Json term(std::string spelling, std::string kind, std::string note) {
  return {{"spelling", spelling}, {"kind", kind}, {"note", note}};
}
// Lists given as {} are empty.
Json notes(Json points, Json actions, Json terms) {
  // A {} passed for a Json parameter is null, not an empty array; without this step the answer
  // would carry null where a list belongs.
  auto list = [](Json j) { return j.is_null() ? Json::array() : j; };
  return {{"points", list(points)}, {"actions", list(actions)}, {"terms", list(terms)}};
}

class LocalNotes : public LocalPass {};

TEST_F(LocalNotes, AWindowIsAskedWithItsTextAndAClosedSchemaAndItsAnswerChecked) {
  const auto en = meeting("en");
  const auto zh = meeting("zh");
  // The first answer is for the English meeting and the second for the Chinese one, in the order
  // of the calls below. Each mixes items that must stay with items that break one rule, so that
  // the counters can be matched to single items.
  auto& model = serve({
      answer(notes({point("decision", "Ship on Friday", "u000003", {"u000003"}),
                    point("decision", "Friday works", "u000002", {"u000002"}),
                    point("discussion", "A freeze", "u000008", {"u000008"})},
                   {action("Send the deck", {"u000004"}), action("N/A", {"u000008"})},
                   {term("qwen", "product", "the | model\nnotes"), term("Foo|Bar", "product", "x"),
                    term("Kafka", "product", "not said"), term("deck", "common", "everyday")})),
      answer(notes({point("决定", "周五发布", "u000003", {"u000003"}), point("决定", "收到", "u000005", {"u000005"})},
                   {action("（无）", {"u000004"}), action("整理会议纪要", {"u000004", "u000006"})},
                   {term("通义", "产品", "模型")})),
  });
  const std::vector<std::uint64_t> counts_en(en.lines.size(), 10), counts_zh(zh.lines.size(), 10);

  Diagnostics d_en;
  auto got = minutes::window_notes(model, prompts("en"), en, counts_en, {0, 0, en.lines.size()}, d_en);
  ASSERT_TRUE(got) << got.error().said().value_or("");
  Diagnostics d_zh;
  auto got_zh = minutes::window_notes(model, prompts("zh"), zh, counts_zh, {0, 0, zh.lines.size()}, d_zh);
  ASSERT_TRUE(got_zh) << got_zh.error().said().value_or("");

  // The answers reach the windows' last lines: one ask each.
  const auto bodies = asked();
  // Must stop the test on a wrong count, as the loop below indexes both bodies.
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& [body, in, lang] : {std::tuple{bodies[0], en, "en"}, std::tuple{bodies[1], zh, "zh"}}) {
    const auto p = prompts(lang);
    EXPECT_EQ(name_of(body), "notes");
    EXPECT_EQ(body["max_tokens"], 2500);
    // The expected prompt is built with the same helpers, so this pins which sections go in. The
    // search for the last line's own text below does not lean on them.
    EXPECT_EQ(prompt_of(body), minutes::fill_prompt(p, "notes",
                                                    {{"when", std::string(in.section("WHEN"))},
                                                     {"context", std::string(in.section("CONTEXT"))},
                                                     {"glossary", std::string(in.section("GLOSSARY"))},
                                                     {"transcript", minutes::window_text(in.lines, {0, 0, in.lines.size()}, p.words)}}));
    EXPECT_NE(prompt_of(body).find(in.lines.back().whole), std::string::npos);
    // The schema is built from the ids of the window's lines, and the two flags ask for both
    // points and actions.
    EXPECT_EQ(schema_of(body).dump(), minutes::notes_schema(ids(in, 0, in.lines.size()), p.words, true, true).dump());
    EXPECT_TRUE(closed(schema_of(body))) << schema_of(body).dump(2);
  }

  // English: the opinion is demoted, the placeholder, the piped, unsaid and common terms go.
  ASSERT_EQ(got->points.size(), 3u);
  EXPECT_EQ(got->points[0].kind, "decision");
  EXPECT_EQ(got->points[0].decided_ref, "u000003");
  EXPECT_EQ(got->points[1].kind, "discussion");
  EXPECT_EQ(got->points[1].decided_ref, std::nullopt);
  EXPECT_EQ(got->points[2].decided_ref, std::nullopt);  // not settled: loses its line, counted nowhere
  ASSERT_EQ(got->actions.size(), 1u);
  EXPECT_EQ(got->actions[0].todo, "Send the deck");
  ASSERT_EQ(got->terms.size(), 1u);
  // In a note the pipe becomes a slash and the line break a space, and the term stays; a pipe in
  // the spelling, as in Foo|Bar, costs the whole term.
  EXPECT_EQ(got->terms[0], (minutes::Term{"qwen", "product", "the / model notes"}));
  // A demoted point is counted twice, once under its reason and once in settled_downgraded. The
  // two in terms_dropped are Foo|Bar and Kafka; deck has its own counter, terms_common.
  EXPECT_EQ(d_en, (Diagnostics{{"action_placeholder", 1}, {"settled_down_opinion", 1}, {"settled_downgraded", 1},
                               {"terms_common", 1}, {"terms_dropped", 2}}));
  // Chinese: the filler line settles nothing.
  ASSERT_EQ(got_zh->points.size(), 2u);
  EXPECT_EQ(got_zh->points[0].kind, "决定");
  EXPECT_EQ(got_zh->points[1].kind, "讨论");
  // The placeholder in brackets is gone, which leaves one of the two actions.
  EXPECT_EQ(got_zh->actions.size(), 1u);
  EXPECT_EQ(got_zh->terms.size(), 1u);
  EXPECT_EQ(d_zh, (Diagnostics{{"action_placeholder", 1}, {"settled_down_filler", 1}, {"settled_downgraded", 1}}));
}

TEST_F(LocalNotes, EverySettledPointRuleAndDropRuleIsReached) {
  const auto en = meeting("en");
  const auto zh = meeting("zh");
  struct Case {
    const char* name;
    const input::Input* in;
    // Start of the leading context, start of the window itself, and the position after its last
    // line. With {0, 2, n} positions 0 and 1 are context, so u000001 at position 0 cannot settle a
    // point; {0, 0, n} has no context.
    Stretch window;
    Json answer;
    // The exact counters expected, so a rule that fires beside the intended one fails the case as
    // well. Empty means that no counter was touched.
    Diagnostics counted;
    // Empty for the cases without a point, which skips the checks on points.
    std::string kind_after;
  };
  const auto all_en = en.lines.size(), all_zh = zh.lines.size();
  // The hedge case and the plain one after it both cite u000003, so the hedge is found in the
  // point's own wording, not in the line. Placeholders are matched as a whole: "Nancy sends the
  // deck" stays although it starts like "N/A". The Chinese placeholder is caught in the English
  // meeting too. Points and actions cite lines late in the meeting, so that no case sets off a
  // second ask.
  const std::vector<Case> cases = {
      {"settled in the leading context", &en, {0, 2, all_en}, notes({point("decision", "Ship", "u000001", {"u000008"})}, {}, {}),
       {{"settled_down_not_in_window", 1}, {"settled_downgraded", 1}}, "discussion"},
      {"no settling line", &en, {0, 0, all_en}, notes({point("decision", "Ship", nullptr, {"u000008"})}, {}, {}),
       {{"settled_down_not_in_window", 1}, {"settled_downgraded", 1}}, "discussion"},
      {"an unknown settling line", &en, {0, 0, all_en}, notes({point("decision", "Ship", "u999999", {"u000008"})}, {}, {}),
       {{"settled_down_not_in_window", 1}, {"settled_downgraded", 1}}, "discussion"},
      {"an opinion", &zh, {0, 0, all_zh}, notes({point("决定", "周五", "u000002", {"u000006"})}, {}, {}),
       {{"settled_down_opinion", 1}, {"settled_downgraded", 1}}, "讨论"},
      {"a filler", &zh, {0, 0, all_zh}, notes({point("决定", "好", "u000005", {"u000006"})}, {}, {}),
       {{"settled_down_filler", 1}, {"settled_downgraded", 1}}, "讨论"},
      {"a hedge", &en, {0, 0, all_en}, notes({point("decision", "We suggest Friday", "u000003", {"u000008"})}, {}, {}),
       {{"settled_down_hedged", 1}, {"settled_downgraded", 1}}, "discussion"},
      {"settled by a plain line", &en, {0, 0, all_en}, notes({point("decision", "Ship", "u000003", {"u000008"})}, {}, {}),
       {}, "decision"},
      {"placeholders", &en, {0, 0, all_en},
       notes({}, {action("none", {"u000008"}), action("(N/A)", {"u000008"}), action("无需处理", {"u000008"})}, {}),
       {{"action_placeholder", 3}}, ""},
      {"a real action named like a placeholder", &en, {0, 0, all_en},
       notes({}, {action("Nancy sends the deck", {"u000008"})}, {}), {}, ""},
      {"an empty spelling", &en, {0, 0, all_en}, notes({}, {}, {term("  ", "product", "x")}), {{"terms_dropped", 1}}, ""},
  };
  std::vector<Json> replies;
  // One reply per case, in the order of the cases; a second ask in one case would take the reply
  // of the next.
  for (const auto& c : cases) replies.push_back(answer(c.answer));
  auto& model = serve(replies);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so that counters of earlier cases cannot add to the comparison.
    Diagnostics d;
    const std::vector<std::uint64_t> counts(c.in->lines.size(), 10);
    auto got = minutes::window_notes(model, prompts(c.in->lang), *c.in, counts, c.window, d);
    ASSERT_TRUE(got);
    EXPECT_EQ(d, c.counted);
    if (!c.kind_after.empty()) {
      ASSERT_EQ(got->points.size(), 1u);
      EXPECT_EQ(got->points[0].kind, c.kind_after);
      // The settling line survives exactly where no counter was touched, that is, where the point
      // stays a decision.
      EXPECT_EQ(got->points[0].decided_ref.has_value(), c.counted.empty());
    }
  }
  EXPECT_EQ(asked().size(), cases.size());
}

TEST_F(LocalNotes, AFullListOrAnAnswerStoppingShortIsAskedAgainAboutTheRest) {
  const auto in = lines_input(20);
  auto ref = [&](std::size_t pos) { return in.lines[pos].id; };
  Json eight = Json::array();
  // The eight points fill the list, and i % 5 keeps their references on positions 0 to 4, so the
  // part still to be asked about starts at position 5.
  for (int i = 0; i < 8; ++i) eight.push_back(point("discussion", "p" + std::to_string(i), nullptr, {ref(static_cast<std::size_t>(i % 5))}));
  // Four calls share these seven replies: two, two, one and two.
  const std::vector<Json> replies = {
      // Full points reaching line 5 (position 4): asked again for points only, from position 5.
      answer(notes(eight, {action("a", {ref(2)})}, {})),
      answer(notes({point("discussion", "later", nullptr, {ref(19)}), point("discussion", "old", nullptr, {ref(3)})}, {}, {})),
      // Short of the end with 400 tokens left: one tail ask; short again, no third.
      answer(notes({point("discussion", "p", nullptr, {ref(4)})}, {action("a", {ref(9)})}, {})),
      answer(notes({point("discussion", "q", nullptr, {ref(11)})}, {}, {})),
      // 250 tokens left: no second ask.
      answer(notes({point("discussion", "p", nullptr, {ref(14)})}, {}, {})),
      // Not JSON (asked twice by the client): no second ask.
      content("not json"), content("still not json"),
  };
  auto& model = serve(replies);
  const auto p = prompts("en");
  const Stretch all{0, 0, 20};

  Diagnostics d;
  // At 10 tokens a line, positions 5 to 19 hold just 150 tokens, less than the 250 that bring no
  // second ask further down. The full list alone is the reason to ask again here.
  auto full = minutes::window_notes(model, p, in, std::vector<std::uint64_t>(20, 10), all, d);
  ASSERT_TRUE(full);
  auto bodies = asked();
  ASSERT_EQ(bodies.size(), 2u);
  // The ids start at position 5, and the second flag is off because the actions were not full.
  EXPECT_EQ(schema_of(bodies[1]).dump(), minutes::notes_schema(ids(in, 5, 20), p.words, true, false).dump());
  // The second ask shows the lines before it for context.
  EXPECT_NE(prompt_of(bodies[1]).find(p.words.earlier_head + "\n" + in.lines[0].whole), std::string::npos);
  // Eight points from the first answer and one from the second. "old" cites position 3, which lies
  // before the part asked about, and is dropped.
  EXPECT_EQ(full->points.size(), 9u);
  EXPECT_EQ(full->points.back().what, "later");
  EXPECT_EQ(d.at("notes_asked_again"), 1u);

  Diagnostics d2;
  // The action cites position 9, the furthest line reached, which leaves positions 10 to 19 at 40
  // tokens each, 400 in all. The second answer stops at 11 with 320 left, and still no third ask
  // follows.
  auto tail = minutes::window_notes(model, p, in, std::vector<std::uint64_t>(20, 40), all, d2);
  ASSERT_TRUE(tail);
  bodies = asked();
  // Two requests of the first call and two of this one.
  ASSERT_EQ(bodies.size(), 4u);
  // Neither list was full, so the tail is asked for points and actions alike.
  EXPECT_EQ(schema_of(bodies[3]).dump(), minutes::notes_schema(ids(in, 10, 20), p.words, true, true).dump());
  EXPECT_EQ(tail->points.size(), 2u);
  EXPECT_EQ(d2.at("notes_asked_again"), 1u);

  Diagnostics d3;
  std::vector<std::uint64_t> counts(20, 10);
  // The answer stops at position 14; the rest is four lines of 10 and this one, 40 + 210 = 250.
  // The limit therefore lies above 250 and no higher than 400.
  counts[19] = 210;  // positions 15 to 19: 250 tokens
  ASSERT_TRUE(minutes::window_notes(model, p, in, counts, all, d3));
  EXPECT_EQ(asked().size(), 5u);
  // The counter must be absent, not present with a zero.
  EXPECT_FALSE(d3.contains("notes_asked_again"));

  Diagnostics d4;
  // 1,000 tokens a line would leave far more than the limit, so the lack of JSON is what holds
  // back the tail ask.
  auto nothing = minutes::window_notes(model, p, in, std::vector<std::uint64_t>(20, 1000), all, d4);
  ASSERT_TRUE(nothing);
  // A window without a usable answer is a success with empty notes, so it does not end the job as
  // a failed call does.
  EXPECT_EQ(*nothing, minutes::Notes{});
  // Five requests before and the client's own two tries. Its retry is not counted as asking again,
  // so d4 stays empty.
  EXPECT_EQ(asked().size(), 7u);
  EXPECT_TRUE(d4.empty());
}

TEST_F(LocalNotes, AnAnswerOverItsBoundsIsCutAtWholeItemsAndCharacters) {
  auto w = prompts("en").words;
  // Three characters, not bytes: the five-character text below takes three bytes a character, so a
  // cut by bytes would keep just the first one.
  w.limits.what = 3;
  minutes::Notes n;
  // Ten points with five references each, over both bounds: eight points and four references
  // remain.
  for (int i = 0; i < 10; ++i) n.points.push_back({"t", "discussion", "周五发布了", std::nullopt, {"u1", "u2", "u3", "u4", "u5"}});
  n.actions.push_back({"x", std::nullopt, {"u1"}, std::nullopt, std::nullopt});
  for (int i = 0; i < 12; ++i) n.terms.push_back({"s", "k", "n"});
  // Points are wanted and actions are not, so the one action goes although it breaks no bound.
  // Terms have no flag and are cut from 12 to 10.
  const auto b = minutes::bounded(n, w, true, false);
  ASSERT_EQ(b.points.size(), 8u);
  EXPECT_EQ(b.points[0].what, "周五发");
  EXPECT_EQ(b.points[0].refs.size(), 4u);
  EXPECT_TRUE(b.actions.empty());
  EXPECT_EQ(b.terms.size(), 10u);
}

TEST_F(LocalNotes, AFailedCallEndsTheWindowAndTheCutCountsEveryLine) {
  const auto en = meeting("en");
  auto& model = serve({Json{{"status", 500}, {"body", "{}"}}});
  Diagnostics d;
  auto got = minutes::window_notes(model, prompts("en"), en, std::vector<std::uint64_t>(en.lines.size(), 1),
                                   {0, 0, en.lines.size()}, d);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<Failure::Call>());

  // The stand-in counts a line's words; every line is asked once, in order.
  auto cut = minutes::windows(model, en);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->counts.size(), en.lines.size());
  // The id, time and speaker label are counted with the words spoken: four words of label and six
  // of speech make 10.
  EXPECT_EQ(cut->counts[0], 10u);  // "[u000001 00:05] S1 Ann: Let's settle the release date today."
  // The whole short meeting fits in one window without leading context.
  EXPECT_EQ(cut->windows, (std::vector<Stretch>{{0, 0, en.lines.size()}}));
  std::size_t tokenized = 0;
  // this->model is the fixture's script path, which the requests are looked up by; the plain name
  // is the client declared above.
  for (const auto& r : requests(this->model))
    if (r["path"] == "/tokenize") ++tokenized;
  EXPECT_EQ(tokenized, en.lines.size());
  // A meeting without lines gives no window at all, not one empty window.
  EXPECT_TRUE(minutes::windows(model, input::Input{})->windows.empty());
}

TEST_F(LocalNotes, AFailedTokenCountEndsTheCut) {
  // No chat replies are needed. The tokenize body has a count but no token list, which the client
  // refuses, and its error must come through the cut unchanged.
  auto& model = serve({}, Json{{"tokenize_body", R"({"count": 3})"}});
  auto cut = minutes::windows(model, meeting("zh"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().said(), "/tokenize: no tokens");
}

}  // namespace
