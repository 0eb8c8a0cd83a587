/*
 * Feeds hand-written answers to s::check and pins what it accepts, tidies, drops or refuses. Small
 * builders make a three-line meeting and a valid minutes answer; a test spoils one part, sends the
 * text through the check and reads either the checked variant or the rejection. A rejection leads
 * with one problem and its JSON pointer and lists others in more, while lesser faults come back as
 * dropped parts beside an accepted answer. The helpers for ordering, dropping, pointers and word
 * counts are also called directly. The builders return fresh values, so tests share no state.
 */
#include "intelligence/submit/check.hpp"

#include <gtest/gtest.h>

namespace s = core::intelligence::submit;
using core::contract::session::Kind;
using s::RejectionKind;
using Json = core::json::Json;

namespace {

core::contract::session::TranscriptLine line(std::string id, std::string speaker, std::string text) {
  core::contract::session::TranscriptLine l;
  l.id = std::move(id);
  l.speaker = std::move(speaker);
  l.text = std::move(text);
  l.src = core::contract::session::Src::final;
  return l;
}

// The expectations below lean on these values: only S1 and S2 are known speakers, only u000002 may
// be named as an echo, and folders and source stay unset, which turns off the checks that need
// them.
s::CheckInput meeting() {
  s::CheckInput in;
  in.lines = {line("u000001", "S1", "we ship friday"), line("u000002", "S2", "agreed"),
              line("u000003", "S1", "kube is fine")};
  in.speakers = {"S1", "S2"};
  in.lang = "en";
  in.echo_suspects = {"u000002"};
  return in;
}

// A valid body whose refs exist in meeting(). The owner is null, so a case that sets an owner
// brings in exactly one fault.
Json body() {
  return Json::parse(R"({"summary":"{S1} ships friday","recap":[{"text":"ship","refs":["u000001"]}],
    "next_steps":[{"todo":"ship it","owner":null,"due":"friday","refs":["u000001"]}]})");
}

// The corrections list is present though empty, because an answer without that member is refused.
Json minutes_answer() {
  Json a = Json::object();
  a["corrections"] = Json::array();
  a["minutes"] = body();
  return a;
}

// check takes text, so the value is dumped first. Broken JSON cannot be written this way; those
// cases call check themselves.
std::expected<s::Checked, s::Rejection> run(Kind kind, const Json& answer, const s::CheckInput& in = meeting(),
                                            bool second_try = false) {
  return s::check(kind, answer.dump(), in, second_try);
}

// One refused answer. The answer is raw text so that it can also be invalid JSON, and an unset
// detail means the wording is not compared.
struct Refused {
  const char* name;
  Kind kind;
  std::string answer;
  std::string pointer;
  RejectionKind why;
  std::optional<std::string> detail;
};

}  // namespace

TEST(AnswerCheck, RefusalsEachAtTheirPointer) {
  const std::string m = minutes_answer().dump();
  // Takes the answer by value, so mj stays valid for the next case. Assigning to /corrections/0
  // while the list is empty adds the first item.
  auto with = [](Json a, const std::string& pointer, Json v) {
    a[Json::json_pointer(pointer)] = std::move(v);
    return a.dump();
  };
  auto words = [](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += "word ";
    return t;
  };
  const Json mj = minutes_answer();
  // A text that cannot be parsed is located by line, counted from 1; a parsed one by JSON pointer,
  // where the key a/b is written a~1b. Of two entries for the same thing the second is blamed,
  // hence index 1. The repeat counts even if the first entry would have been left out by itself:
  // "Ann." is a doubtful name and "we ship friday" changes nothing, yet both cases are refused.
  const std::vector<Refused> cases{
      {"open fence only", Kind::summary, "```json\n{\"summary\":\"x\"}", "line:1", RejectionKind::unreadable, {}},
      {"an array", Kind::summary, "[1]", "/", RejectionKind::unreadable, std::nullopt},
      {"a number", Kind::names, "7", "/", RejectionKind::unreadable, std::nullopt},
      {"syntax on line 3", Kind::summary, "{\n\"summary\": \"x\",\n,}", "line:3", RejectionKind::unreadable, {}},
      {"empty text", Kind::summary, "", "line:1", RejectionKind::unreadable, {}},
      {"key with slash", Kind::summary, R"({"summary":"ok","a/b":1})", "/a~1b", RejectionKind::shape,
       "not part of this answer"},
      {"summary missing", Kind::summary, "{}", "/summary", RejectionKind::shape, std::nullopt},
      {"summary blank", Kind::summary, R"({"summary":"   "})", "/summary", RejectionKind::empty, std::nullopt},
      {"summary not text", Kind::summary, R"({"summary":3})", "/summary", RejectionKind::shape, "is not a string"},
      {"121 english words", Kind::summary, Json{{"summary", words(121)}}.dump(), "/summary", RejectionKind::too_long,
       "121 > 120"},
      {"bare speaker", Kind::summary, R"({"summary":"S1 agreed"})", "/summary", RejectionKind::bare_speaker,
       "S1 without braces: a speaker is written {S1}"},
      {"unknown speaker", Kind::summary, R"({"summary":"{S9} agreed"})", "/summary", RejectionKind::unknown_speaker,
       "S9"},
      {"two guesses for S2", Kind::names,
       R"({"guesses":[{"speaker":"S2","name":"Ann.","refs":["u000002"]},{"speaker":"S2","name":"Bo","refs":["u000002"]}]})",
       "/guesses/1/speaker", RejectionKind::twice, "S2"},
      {"guess without refs", Kind::names, R"({"guesses":[{"speaker":"S1","name":"Ann","refs":[]}]})",
       "/guesses/0/refs", RejectionKind::empty, std::nullopt},
      {"guess refs not texts", Kind::names, R"({"guesses":[{"speaker":"S1","name":"Ann","refs":[1]}]})",
       "/guesses/0/refs", RejectionKind::shape, "is not a list of sentence ids"},
      {"guess unknown speaker", Kind::names, R"({"guesses":[{"speaker":" S7 ","name":"Ann","refs":["u000001"]}]})",
       "/guesses/0/speaker", RejectionKind::unknown_speaker, "S7"},
      {"no corrections", Kind::minutes, Json{{"minutes", body()}}.dump(), "/corrections", RejectionKind::shape,
       std::nullopt},
      {"correction touches speaker", Kind::minutes,
       with(mj, "/corrections/0", Json::parse(R"({"id":"u000001","text":"x","speaker":"S2"})")),
       "/corrections/0/speaker", RejectionKind::only_text, "speaker"},
      {"correction twice", Kind::minutes,
       with(mj, "/corrections", Json::parse(R"([{"id":"u000001","text":"we ship friday"},{"id":"u000001","text":"y"}])")),
       "/corrections/1/id", RejectionKind::twice, "u000001"},
      {"correction unknown line", Kind::minutes, with(mj, "/corrections/0", Json{{"id", "u000009"}, {"text", "x"}}),
       "/corrections/0/id", RejectionKind::unknown_sentence, "u000009"},
      {"correction unknown speaker", Kind::minutes,
       with(mj, "/corrections/0", Json{{"id", "u000001"}, {"text", "{S4} ships"}}), "/corrections/0/text",
       RejectionKind::unknown_speaker, "S4"},
      {"correction line break", Kind::minutes,
       with(mj, "/corrections/0", Json{{"id", "u000001"}, {"text", "a\nb"}}), "/corrections/0/text",
       RejectionKind::shape, "a line break"},
      {"minutes not object", Kind::minutes, R"({"corrections":[],"minutes":"x"})", "/minutes", RejectionKind::shape,
       "is not an object"},
      {"body summary empty", Kind::minutes, with(mj, "/minutes/summary", ""), "/minutes/summary", RejectionKind::shape,
       {}},
      {"body unknown ref", Kind::minutes, with(mj, "/minutes/recap/0/refs/0", "u000123"), "/minutes/recap/0/refs/0",
       RejectionKind::unknown_sentence, "u000123"},
      {"body ref off pattern", Kind::minutes, with(mj, "/minutes/recap/0/refs/0", "u12"), "/minutes/recap/0/refs/0",
       RejectionKind::shape, {}},
      {"owner bare", Kind::minutes, with(mj, "/minutes/next_steps/0/owner", "S2"), "/minutes/next_steps/0/owner",
       RejectionKind::bare_speaker, "S2 without braces: a speaker is written {S2}"},
  };
  for (const auto& c : cases) {
    auto got = s::check(c.kind, c.answer, meeting(), false);
    // Stops the test at the first accepted answer, because error() may not be read on a success.
    // The comparisons after it carry on, so one run shows all differences of a case.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().pointer, c.pointer) << c.name;
    EXPECT_EQ(got.error().kind, c.why) << c.name << ": " << got.error().detail_text();
    if (c.detail) {
      EXPECT_EQ(got.error().detail_text(), *c.detail) << c.name;
    }
  }
}

TEST(AnswerCheck, SchemaProblemsOfTheBodyNameTheFirstExtraMemberAndTheMissingOne) {
  Json a = minutes_answer();
  // Two extra members in one item give a single problem, at the one written first. Tag stands
  // before reason, so the order is that of the answer and not of the alphabet.
  a["minutes"]["recap"][0]["tag"] = "x";
  a["minutes"]["recap"][0]["reason"] = "y";
  auto got = run(Kind::minutes, a);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().pointer, "/minutes/recap/0/tag");
  EXPECT_TRUE(got.error().more.empty());

  a = minutes_answer();
  a["minutes"].erase("next_steps");
  got = run(Kind::minutes, a);
  ASSERT_FALSE(got);
  // The pointer names the missing member itself, not the object that lacks it.
  EXPECT_EQ(got.error().pointer, "/minutes/next_steps");
}

TEST(AnswerCheck, FencesAndControlCharacters) {
  // The doubled backslashes leave JSON escapes in the text, so the bell character appears only
  // after parsing. It is then removed, while tab and newline stay. Spaces around the fences do not
  // matter.
  auto got = s::check(Kind::summary, "  ```json\n{\"summary\":\"a\\u0007b\\tc\\nd\"}\n```  ", meeting(), false);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<s::checked::Summary>(*got).text, "ab\tc\nd");
  EXPECT_EQ(s::unfenced("```\n{}"), "```\n{}");
}

// Thirty unknown members, k0 to k29, are cut to twenty problems: k0 leads and k1 to k19 follow in
// more.
TEST(AnswerCheck, RefusalKeepsTwentyProblemsInAnswerOrder) {
  Json a = Json::object();
  for (int i = 0; i < 30; ++i) a["k" + std::to_string(i)] = i;
  a["summary"] = "ok";
  auto got = run(Kind::summary, a);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().pointer, "/k0");
  ASSERT_EQ(got.error().more.size(), 19u);
  EXPECT_EQ(got.error().more.back().pointer, "/k19");

  // A missing member sorts after everything inside its nearest parent; line: before all.
  const Json placed = Json::parse(R"({"summary":"x","context":{"notes":"n"}})");
  // Order is built from the answer as it was written, so summary comes before context here, and
  // background, which is absent, has to be placed by its parent.
  const s::Order pointers(placed);
  auto p = [](std::string at) { return s::Rejection{std::move(at), {}, {}, RejectionKind::shape}; };
  // The first list decides whether there is a refusal and which problem leads: /summary leads
  // although line:2 from the second list sorts before it. The rest of both lists then follows in
  // one common order.
  auto r = s::refusal(pointers, {p("/background"), p("/summary")}, {p("/context/notes"), p("line:2")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pointer, "/summary");
  ASSERT_EQ(r->more.size(), 3u);
  EXPECT_EQ(r->more[0].pointer, "line:2");
  EXPECT_EQ(r->more[1].pointer, "/context/notes");
  EXPECT_EQ(r->more[2].pointer, "/background");
  // Problems in the second list alone refuse nothing.
  EXPECT_FALSE(s::refusal(pointers, {}, {p("/summary")}));
}

TEST(AnswerCheck, DroppedItemsAndPointerTokens) {
  const Json placed = Json::parse(R"({"glossary":[{},{"aliases":[],"note":1}]})");
  const s::Order pointers(placed);
  auto p = [](std::string at) { return s::Rejection{std::move(at), {}, {}, RejectionKind::shape}; };
  // Three problems make one dropped entry. Both glossary problems lie in item 1, and aliases is
  // written before note, so it speaks for the item. /summary belongs to neither part given, and
  // context has no problem.
  auto d = s::dropped_parts({s::DroppedPart::context, s::DroppedPart::glossary},
                            {p("/glossary/1/note"), p("/glossary/1/aliases"), p("/summary")}, pointers);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].pointer, "/glossary/1/aliases");
  EXPECT_FALSE(d[0].whole());
  // A pointer to the part itself means that the whole part went; a longer one means an item or
  // member inside it.
  EXPECT_TRUE((s::Dropped{"/glossary", s::DroppedPart::glossary}.whole()));
  EXPECT_EQ(s::pointer_token("a~/b"), "a~0~1b");
  EXPECT_EQ(s::pointer_key("a~0~1b"), "a~/b");
  // Guards the order of decoding: turning ~0 into ~ first would give ~1 and then wrongly a slash.
  EXPECT_EQ(s::pointer_key("~01"), "~1");
  // Everything below the item's index is cut off, so problems at any depth can be grouped by item.
  EXPECT_EQ(s::item_pointer("/glossary/3/aliases/1"), "/glossary/3");
}

// Each ideograph counts as one word and a run of letters or digits as one, so 同意A方案 is 2 + 1 + 2 =
// 5. Signs such as & and - split a run; accented letters do not.
TEST(AnswerCheck, WordCounts) {
  for (auto [text, n] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"会议很好", 4}, {"Q3 roadmap", 2}, {"R&D", 2}, {"同意A方案", 5}, {"", 0}, {"a-b c", 3}, {"naïve café", 2}})
    EXPECT_EQ(s::words(text), n) << text;
}

TEST(AnswerCheck, SummaryLimitsBackgroundAndSources) {
  // Exactly at the English limit; 121 words are refused in the table above.
  std::string words120;
  for (int i = 0; i < 120; ++i) words120 += "w ";
  EXPECT_TRUE(run(Kind::summary, Json{{"summary", words120}}));
  auto zh = meeting();
  zh.lang = "zh";
  std::string ideographs;
  // For zh the limit is 200, and one more ideograph is refused, so the language of the meeting
  // picks the limit.
  for (int i = 0; i < 200; ++i) ideographs += "会";
  EXPECT_TRUE(run(Kind::summary, Json{{"summary", ideographs}}, zh));
  EXPECT_FALSE(run(Kind::summary, Json{{"summary", ideographs + "会"}}, zh));

  auto entry = [](std::string source) { return Json{{"term", "t"}, {"text", "x"}, {"source", std::move(source)}}; };
  // Four entries are dropped together with one note at /background, and the summary is still
  // accepted. The three entries further down are judged one by one.
  Json four = Json{{"summary", "ok"}, {"background", Json::array({entry(""), entry(""), entry(""), entry("")})}};
  auto got = run(Kind::summary, four);
  ASSERT_TRUE(got);
  auto& sum = std::get<s::checked::Summary>(*got);
  EXPECT_TRUE(sum.background.empty());
  ASSERT_EQ(sum.dropped.size(), 1u);
  EXPECT_EQ(sum.dropped[0].pointer, "/background");
  EXPECT_TRUE(sum.dropped[0].whole());

  auto in = meeting();
  // A meeting source can be looked up only when the folder names are known.
  in.folders = std::set<std::string>{"20240501-0930-weekly"};
  // The first source has a space and is no folder name, the second has the right form but no such
  // folder exists, and the third is kept with its brackets percent-encoded.
  Json mixed = Json{{"summary", "ok"},
                    {"background", Json::array({entry("meeting:2026 review"), entry("meeting:standup"),
                                                entry("https://en.example.org/wiki/Foo_(bar)")})}};
  got = run(Kind::summary, mixed, in);
  ASSERT_TRUE(got);
  auto& kept = std::get<s::checked::Summary>(*got);
  ASSERT_EQ(kept.background.size(), 1u);
  EXPECT_EQ(kept.background[0].source, "https://en.example.org/wiki/Foo_%28bar%29");
  ASSERT_EQ(kept.dropped.size(), 2u);
  // The pointer uses the index from the answer, not from the shortened list.
  EXPECT_EQ(kept.dropped[0].pointer, "/background/0/source");
  // With another problem the dropped items are listed too, with their details.
  mixed["summary"] = "S1 said";
  auto refused = run(Kind::summary, mixed, in);
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().more.size(), 2u);
  EXPECT_EQ(refused.error().more[0].detail_text(), "not a meeting folder's name");
  EXPECT_EQ(refused.error().more[1].detail_text(), "no meeting standup in this library");
  mixed["summary"] = "ok";
  // Only the malformed name is dropped this time; standup can no longer be disproved, so it stays
  // beside the web address.
  EXPECT_EQ(std::get<s::checked::Summary>(*run(Kind::summary, mixed)).background.size(), 2u);  // folders unknown

  Json url = Json{{"summary", "ok"}, {"background", Json::array({Json{{"term", "t"}, {"url", "x"}}})}};
  got = run(Kind::summary, url);
  ASSERT_TRUE(got);
  // The member that does not belong is named, although the entry lacks its text and source as
  // well.
  EXPECT_EQ(std::get<s::checked::Summary>(*got).dropped.at(0).pointer, "/background/0/url");
}

TEST(AnswerCheck, ContextMembersArePrunedOrDroppedWhole) {
  // previous has the wrong type and is removed alone, so notes survives; a context that is no
  // object, as below, is dropped entirely.
  Json a = Json{{"summary", "ok"}, {"context", Json{{"previous", 3}, {"notes", "n"}}}};
  auto got = run(Kind::summary, a);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<s::checked::Summary>(*got).context, (Json{{"notes", "n"}}));
  a["context"] = Json::array();
  got = run(Kind::summary, a);
  ASSERT_TRUE(got);
  EXPECT_FALSE(std::get<s::checked::Summary>(*got).context);
  EXPECT_EQ(std::get<s::checked::Summary>(*got).dropped.at(0).pointer, "/context");
}

// Doubtful guesses are counted, not refused: the first name ends in a full stop, and the second
// cites a sentence the meeting does not have. In a minutes body such a ref refuses the whole
// answer.
TEST(AnswerCheck, NamesLeaveOutDoubtfulGuesses) {
  auto got = s::check(Kind::names, R"({"guesses":[
      {"speaker":"S1","name":"Ann.","refs":["u000001"]},
      {"speaker":"S2","name":" Bo ","refs":["u000009"]}]})", meeting(), false);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<s::checked::Names>(*got).left_out, 2u);
  // Name and refs are trimmed before they are compared and stored.
  got = s::check(Kind::names, R"({"guesses":[{"speaker":"S2","name":" Bo ","refs":[" u000002 "]}]})", meeting(), false);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<s::checked::Names>(*got).guesses, (std::vector<s::NameGuess>{{"S2", "Bo", {"u000002"}}}));
}

TEST(AnswerCheck, MinutesCorrectionsGlossaryAndEchoes) {
  Json a = minutes_answer();
  // The first text equals its line once trimmed, so it is no correction and disappears without a
  // note. The second keeps a bare S2, which a correction may contain but a summary may not.
  a["corrections"] = Json::parse(R"([{"id":"u000001","text":"  we ship friday "},{"id":"u000003","text":"S2 said k8s"}])");
  // The first alias differs from its spelling only in case, and the note points at the alias list;
  // the second has a comma inside one alias, and the note points at that alias. Either way the
  // whole entry goes.
  a["glossary"] = Json::parse(R"([{"spelling":"Kube","aliases":["kube"]},{"spelling":"Kubernetes","aliases":["k8s, kube"]},
      {"spelling":"Grafana","aliases":["graph on a"],"note":"dashboards"}])");
  // The repeated id is kept once and is not counted as left out.
  a["echoes"] = Json::parse(R"(["u000002","u000002",7,"u000001"])");
  auto got = run(Kind::minutes, a);
  ASSERT_TRUE(got) << got.error().pointer;
  auto& m = std::get<s::checked::Minutes>(*got);
  ASSERT_EQ(m.corrections.size(), 1u);
  EXPECT_EQ(m.corrections[0].line.id, "u000003");
  EXPECT_EQ(m.corrections[0].text, "S2 said k8s");
  ASSERT_EQ(m.glossary.size(), 1u);
  EXPECT_EQ(m.glossary[0].spelling, "Grafana");
  ASSERT_EQ(m.dropped.size(), 2u);
  EXPECT_EQ(m.dropped[0].pointer, "/glossary/0/aliases");
  EXPECT_EQ(m.dropped[1].pointer, "/glossary/1/aliases/0");
  ASSERT_EQ(m.echoes.size(), 1u);
  EXPECT_EQ(m.echoes[0].id, "u000002");
  EXPECT_EQ(m.echoes_left_out, 2u);  // the number, and u000001 that is no suspect

  a["glossary"] = "Kube";
  got = run(Kind::minutes, a);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::get<s::checked::Minutes>(*got).glossary.empty());
  EXPECT_TRUE(std::get<s::checked::Minutes>(*got).dropped.at(0).whole());
}

TEST(AnswerCheck, RepairedMinutesLoseOnlyTheirCorrections) {
  Json a = minutes_answer();
  a["corrections"] = Json::parse(R"([{"id":"u000001","text":"{S8} ships"}])");
  EXPECT_FALSE(run(Kind::minutes, a, meeting(), false));
  // The last argument marks a second try. A bad correction then costs the corrections but not the
  // minutes, and its reason is kept in corrections_dropped.
  auto got = run(Kind::minutes, a, meeting(), true);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::get<s::checked::Minutes>(*got).corrections.empty());
  EXPECT_EQ(std::get<s::checked::Minutes>(*got).corrections_dropped, RejectionKind::unknown_speaker);
  // An empty summary is refused on the second try too. The correction's problem is then reported
  // again, and first, because it stands earlier in the answer.
  a["minutes"]["summary"] = "";
  auto refused = run(Kind::minutes, a, meeting(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().pointer, "/corrections/0/text");
  ASSERT_EQ(refused.error().more.size(), 1u);
  EXPECT_EQ(refused.error().more[0].pointer, "/minutes/summary");
}

TEST(AnswerCheck, TranslationsKeepIdsAndSpeakers) {
  auto in = meeting();
  // The translation is compared with this source: same number of items, same refs, and the same
  // speakers in each text. Order and repetition of speakers may differ, so one {S1} answers for
  // two.
  core::contract::minutes::Minutes source;
  source.summary = "{S1} and {S2}";
  source.recap = {{"a", {"u000001"}}, {"{S1} {S1} b", {"u000002"}}};
  in.source = source;
  Json t = Json::parse(R"({"lang":"en","summary":"{S2} with {S1}","recap":[{"text":"A","refs":["u000001"]},
      {"text":"{S1} B","refs":["u000002"]}],"next_steps":[]})");
  auto got = run(Kind::translate, t, in);
  ASSERT_TRUE(got) << got.error().pointer;
  EXPECT_EQ(std::get<s::checked::Translate>(*got).body.summary, "{S2} with {S1}");
  // With one item fewer the lists can no longer be paired, so only the list is reported and no
  // items in it.
  t["recap"].erase(1);
  auto refused = run(Kind::translate, t, in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().pointer, "/recap");
  EXPECT_TRUE(refused.error().more.empty());
  // Item 0 now has the wrong ref, and item 1 has the right ref but has lost {S1}, so each gives
  // its own problem.
  t["recap"] = Json::parse(R"([{"text":"A","refs":["u000002"]},{"text":"B","refs":["u000002"]}])");
  refused = run(Kind::translate, t, in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().pointer, "/recap/0/refs");
  EXPECT_EQ(refused.error().more.at(0).pointer, "/recap/1");
  // Without a source there is nothing to compare with, and the answer just refused passes.
  in.source.reset();
  EXPECT_TRUE(run(Kind::translate, t, in));
}
