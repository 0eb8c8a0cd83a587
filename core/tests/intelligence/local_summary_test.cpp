/*
 * Drives summary::run with a scripted model and checks what is left of the model's answer. The
 * input is built as text and parsed, one canned answer goes through the run, and each test
 * compares the cleaned JSON with what should remain. The cases cover malformed background entries,
 * terms that earlier summaries already explained, and the word limit on long summaries.
 */
#include "intelligence/local/summary.hpp"

#include <gtest/gtest.h>

#include "intelligence/local_model_fixture.hpp"
#include "intelligence/submit/answer.hpp"
#include "intelligence/local_prompts_here.hpp"

namespace {

using namespace core::intelligence::local;
using core::json::Json;
using local_test::ScriptedModel;

input::Input job(const std::string& lang, const std::string& summaries) {
  return *input::build("@@QUORVEL-LOCAL summary " + lang + "\n@@SUMMARIES\n" + summaries +
                       "\n@@TRANSCRIPT\n[u000001 00:01] S1: hello\n");
}

// Each case also confirms that the run asks the model once, with a limit of 900 tokens. A failed
// run gives back a null Json, so the caller's comparison fails instead of an error being
// dereferenced.
Json run_with(const Json& answer, const input::Input& in) {
  ScriptedModel model;
  model.on("summary", answer);
  auto got = summary::run(model, local_test::prompts_here(), in);
  EXPECT_TRUE(got);
  EXPECT_EQ(model.asked.size(), 1u);
  if (!model.asked.empty()) {
    EXPECT_EQ(model.asked[0].max_tokens, 900u);
  }
  return got ? *got : Json();
}

TEST(LocalSummary, AnswerCheckedAndCleaned) {
  const auto in = job("en", "");
  // A blank summary becomes "-", and an empty background loses its key altogether. The same
  // happens below to a background of the wrong type and to one whose only entry has no text.
  EXPECT_EQ(run_with(Json{{"summary", "   "}, {"background", Json::array()}}, in), (Json{{"summary", "-"}}));
  EXPECT_EQ(run_with(Json{{"summary", "Fine."}, {"background", Json::object()}}, in), (Json{{"summary", "Fine."}}));
  EXPECT_EQ(run_with(Json{{"summary", "Fine."}, {"background", {{{"term", "API"}}}}}, in), (Json{{"summary", "Fine."}}));
  // "api (接口)" repeats "API" despite its case and the gloss in brackets, so the first entry stays
  // and the second goes.
  const Json kept = run_with(Json{{"summary", "Fine."},
                                  {"background", {{{"term", "API"}, {"text", "a way in"}},
                                                  {{"term", "api (接口)"}, {"text", "again"}}}}},
                             in);
  EXPECT_EQ(kept.dump(), Json::parse(R"({"summary": "Fine.", "background": [{"term": "API", "text": "a way in"}]})").dump());
}

TEST(LocalSummary, TermsTheEarlierSummariesExplainedAreLeftOut) {
  struct Case { const char* summaries; const char* term; bool kept; };
  // Only what follows a "---" line counts as explained. Latin terms match whole words, so "apis"
  // does not cover "API", while "接口" is found inside a longer run of characters. For "Widget
  // (API)" the bracketed part alone is enough.
  const Case cases[] = {
      {"---\nAPI: application programming interface", "API (接口)", false},
      {"---\nAPI: application programming interface", "api", false},
      {"earlier\n---\nGPU: the apis of it", "API", true},
      {"earlier\n---\nGPU: the api, and more", "API", false},
      {"---\nGPU: 外部接口说明", "接口", false},
      {"no separator\nAPI: x", "API", true},
      {"---\nGPU: graphics", "Widget (API)", true},
      {"---\nAPI: x", "Widget (API)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.summaries << " / " << c.term);
    const Json got = run_with(Json{{"summary", "S."}, {"background", {{{"term", c.term}, {"text", "t"}}}}},
                              job("en", c.summaries));
    EXPECT_EQ(got.contains("background"), c.kept);
  }
}

TEST(LocalSummary, LongSummariesAreHeldToTheirWords) {
  std::string words;
  // 13 sentences of 10 words make 130, over the 120 allowed, so whole sentences are dropped from
  // the end.
  for (int i = 0; i < 13; ++i) words += "one two three four five six seven eight nine ten. ";
  const Json en = run_with(Json{{"summary", words}, {"background", Json::array()}}, job("en", ""));
  const std::string s = en["summary"];
  EXPECT_LE(core::intelligence::submit::words(s), 120u);
  EXPECT_TRUE(s.ends_with("ten.")) << s;
  // The limit goes with the exact tag "en": under "en-US" all 130 words stay.
  const Json en_us = run_with(Json{{"summary", words}, {"background", Json::array()}}, job("en-US", ""));
  EXPECT_EQ(core::intelligence::submit::words(en_us["summary"].get<std::string>()), 130u);
  std::string zh;
  for (int i = 0; i < 180; ++i) zh += "字";
  EXPECT_EQ(run_with(Json{{"summary", zh}, {"background", Json::array()}}, job("zh", ""))["summary"], zh);
}

}  // namespace
