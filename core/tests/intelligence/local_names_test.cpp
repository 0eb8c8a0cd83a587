/*
 * Checks how speakers without names get guesses from what is said in the transcript. `run` builds
 * a job, queues the model's proposals and calls `names::run`, which tests each proposal against
 * the line it cites and then merges those that agree into one guess per speaker. Refused proposals
 * mostly show up in the tally under a reason. The expected guesses are built with `guess` and
 * compared as JSON, so the order of guesses and refs matters.
 */
#include "intelligence/local/names.hpp"

#include <gtest/gtest.h>

#include "intelligence/local_model_fixture.hpp"
#include "intelligence/local_prompts_here.hpp"

namespace {

using namespace core::intelligence::local;
using core::json::Json;
using local_test::ScriptedModel;

// name_how of the fixture: "self" (the next line answers), "addressed" (names themself), "mentioned".
Json said(const char* line, const char* name, const char* how) {
  return Json{{"line", line}, {"name", name}, {"how", how}};
}

struct Named {
  Json out;
  minutes::Diagnostics tally;
  std::size_t asks = 0;
};

// Each element of `answers` is the list of proposals for one question. The stop callback always
// says no, so the pass runs to its end.
Named run(const std::string& transcript, std::vector<Json> answers, const std::string& glossary = "") {
  auto in = *input::build("@@QUORVEL-LOCAL names zh\n@@GLOSSARY\n" + glossary + "\n@@TRANSCRIPT\n" + transcript);
  ScriptedModel model;
  for (auto& a : answers) model.on("names", Json{{"names", a}});
  Named r;
  auto got = names::run(model, local_test::prompts_here(), in, [] { return false; }, r.tally);
  // A fatal assertion cannot be used in a function that returns a value, so the check below keeps
  // a failed result from being read.
  EXPECT_TRUE(got);
  if (got) r.out = *got;
  r.asks = model.count("names");
  return r;
}

Json guess(const char* speaker, const char* name, std::vector<std::string> refs) {
  Json g = Json::object();
  g["speaker"] = speaker;
  g["name"] = name;
  g["refs"] = refs;
  return g;
}

TEST(LocalNames, NamedSpeakersAreNotAskedAbout) {
  // S1 has a name already and "?" cannot get one, so the model is not asked, yet the output still
  // holds an empty list.
  const auto r = run("[u000001 00:01] S1 Ana: hi\n[u000002 00:02] ?: hello\n", {});
  EXPECT_EQ(r.out, (Json{{"guesses", Json::array()}}));
  EXPECT_EQ(r.asks, 0u);
}

TEST(LocalNames, OnlyNamesSaidInTheirLineStand) {
  const std::string lines =
      "[u000001 00:01] S1: 大家好\n[u000002 00:05] S2: 我是张伟\n[u000003 00:09] S3: 小明你说\n"
      "[u000004 00:12] S1: 好的\n[u000005 00:15] S4 Lee: ok John\n[u000006 00:20] S1: smith here\n";
  struct Case { Json said; Json guesses; const char* counted; };
  // "addressed" gives the name to the speaker of the cited line, "self" to the speaker of the
  // next. For 王小明 the line says only 小明, which is enough; S1 answers in u000004, so both lines
  // become refs. Likewise "smith" supports "John Smith" whatever the case. S4 is refused because
  // the label already carries Lee, and an unknown line is dropped without a count.
  const Case cases[] = {
      {said("u000002", "张伟", "addressed"), Json::array({guess("S2", "张伟", {"u000002"})}), ""},
      {said("u000002", "张三", "addressed"), Json::array(), "names_not_said"},
      // The given name alone: the family name left out.
      {said("u000003", "王小明", "self"), Json::array({guess("S1", "王小明", {"u000003", "u000004"})}), ""},
      {said("u000006", "John Smith", "addressed"), Json::array({guess("S1", "John Smith", {"u000006"})}), ""},
      {said("u000006", "J Smith", "mentioned"), Json::array(), "names_about"},
      // The next line is the same speaker's, or the transcript ends.
      {said("u000006", "Smith", "self"), Json::array(), "names_no_answer"},
      {said("u000005", "John", "addressed"), Json::array(), "names_named_already"},
      {said("u000009", "John", "addressed"), Json::array(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said.dump());
    const auto r = run(lines, {Json::array({c.said})});
    EXPECT_EQ(r.out["guesses"], c.guesses);
    if (*c.counted) {
      EXPECT_EQ(r.tally.at(c.counted), 1u);
    } else {
      // Where no counter is named, the tally must be entirely empty.
      EXPECT_TRUE(r.tally.empty());
    }
  }
}

TEST(LocalNames, AnAliasOfTheGlossaryCounts) {
  // The line says 老王 and not 王强, but the glossary lists it as an alias. The guess carries the main
  // spelling.
  const auto r = run("[u000001 00:01] S1: 叫我老王\n",
                     {Json::array({said("u000001", "王强", "addressed")})}, "| 王强 | 老王、Wang |\n");
  EXPECT_EQ(r.out["guesses"], Json::array({guess("S1", "王强", {"u000001"})}));
}

TEST(LocalNames, DisagreeingProposalsCancelAndTheMostSaidSpellingWins) {
  const std::string lines =
      "[u000001 00:01] S1: I am Anna\n[u000002 00:02] S2: hi\n[u000003 00:03] S1: anna again\n"
      "[u000004 00:04] S2: ok\n[u000005 00:05] S1: call me Ann\n[u000006 00:06] S3: 我是张伟\n"
      "[u000007 00:07] S3: 我是李娜\n[u000010 00:10] S10: I am Bob\n";
  // Anna, anna and Ann count as one person, so all three lines support the guess spelled Anna. S3
  // is given two different names and gets no guess, which counts once. Bob is proposed first but
  // listed after S1, so proposal order does not decide the output order.
  const auto r = run(lines, {Json::array({said("u000010", "Bob", "addressed"), said("u000001", "Anna", "addressed"),
                                          said("u000003", "anna", "addressed"), said("u000005", "Ann", "addressed"),
                                          said("u000006", "张伟", "addressed"), said("u000007", "李娜", "addressed")})});
  EXPECT_EQ(r.out["guesses"], Json::array({guess("S1", "Anna", {"u000001", "u000003", "u000005"}),
                                           guess("S10", "Bob", {"u000010"})}));
  EXPECT_EQ(r.tally.at("names_two_people"), 1u);
}

TEST(LocalNames, AStopBeforeAWindowInterrupts) {
  auto in = *input::build("@@QUORVEL-LOCAL names zh\n@@TRANSCRIPT\n[u000001 00:01] S1: hi\n");
  ScriptedModel model;
  minutes::Diagnostics tally;
  // The stop is checked before the first question, so the result is an interruption and the model
  // is never asked.
  auto got = names::run(model, local_test::prompts_here(), in, [] { return true; }, tally);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<Failure::Interrupted>());
  EXPECT_EQ(model.count("names"), 0u);
}

}  // namespace
