/*
 * Checks the translation of finished minutes, where only the texts may change. A schema derived
 * from the source minutes pins everything else, the model is asked once, and its answer is merged
 * back over the source so that references, numbers and flags survive whatever it returned. The
 * failure cases tell unreadable input, found before any call, from an answer that was cut short.
 */
#include "intelligence/local/translate.hpp"

#include <gtest/gtest.h>

#include "intelligence/local_model_fixture.hpp"
#include "intelligence/local_prompts_here.hpp"

namespace {

using namespace core::intelligence::local;
using core::json::Json;
using local_test::ScriptedModel;

input::Input job(const std::string& minutes) {
  return *input::build("@@QUORVEL-LOCAL translate en\n@@MINUTES\n" + minutes + "\n");
}

TEST(LocalTranslate, SchemaKeepsEverythingButTheTexts) {
  const Json minutes = Json::parse(R"({"summary": "s", "n": 2, "ok": true, "none": null,
      "recap": [{"text": "t", "refs": ["u000001"]}]})");
  // Strings become free non-empty strings, while numbers, booleans and the refs list become
  // constants. An array lists a schema per position and has equal minimum and maximum lengths, so
  // entries can be neither added nor dropped.
  const Json schema = translate::answer_schema(minutes);
  EXPECT_EQ(schema.dump(), Json::parse(R"({"type": "object", "additionalProperties": false,
      "required": ["summary", "n", "ok", "none", "recap"],
      "properties": {"summary": {"type": "string", "minLength": 1}, "n": {"const": 2}, "ok": {"const": true},
        "none": {"type": "null"},
        "recap": {"type": "array", "prefixItems": [{"type": "object", "additionalProperties": false,
            "required": ["text", "refs"], "properties": {"text": {"type": "string", "minLength": 1},
            "refs": {"const": ["u000001"]}}}], "minItems": 1, "maxItems": 1}}})").dump());
  // Three tokens a word plus 512: 4000 words give 12512. For 5500 the sum is 17012, which is held
  // to 16384.
  EXPECT_EQ(translate::answer_limit(4000), 12512u);
  EXPECT_EQ(translate::answer_limit(5500), 16384u);
}

TEST(LocalTranslate, MergeTakesOnlyTheTextsOfTheTranslation) {
  struct Case { const char* source; const char* translated; const char* merged; };
  // A translated string replaces a source string, and other source values win. Arrays end at the
  // shorter of the two lengths. A key missing from the translation falls back to the source, as
  // does a text answered with a number, while an extra key passes through.
  const Case cases[] = {
      {R"({"a": "x", "refs": ["u1"], "n": 1})", R"({"a": "X", "refs": ["u9"], "n": 7})", R"({"a": "X", "refs": ["u1"], "n": 1})"},
      {R"(["a", "b", "c"])", R"(["A", "B"])", R"(["A", "B"])"},
      {R"(["a"])", R"(["A", "B"])", R"(["A"])"},
      {R"({"a": null})", R"({"a": "text"})", R"({"a": null})"},
      {R"({"a": "x", "b": "y"})", R"({"extra": 1, "b": "Y"})", R"({"extra": 1, "a": "x", "b": "Y"})"},
      {R"({"a": true})", R"({"a": false})", R"({"a": true})"},
      {R"({"a": "x"})", R"({"a": 5})", R"({"a": "x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(minutes::merge_items(Json::parse(c.source), Json::parse(c.translated)).dump(), Json::parse(c.merged).dump());
  }
}

TEST(LocalTranslate, OneCallGivesTheMergedMinutes) {
  const auto prompts = local_test::prompts_here();
  ScriptedModel model;
  // The scripted answer carries the wrong reference u9, which the merge must replace with the
  // source's u000001.
  model.on("translate", Json::parse(R"({"summary": "周五发布", "recap": [{"text": "定了", "refs": ["u9"]}]})"));
  auto got = translate::run(model, prompts, job(R"({"summary": "ship friday", "recap": [{"text": "agreed", "refs": ["u000001"]}]})"));
  ASSERT_TRUE(got) << got.error().cause().chain();
  EXPECT_EQ(got->dump(), Json::parse(R"({"summary": "周五发布", "recap": [{"text": "定了", "refs": ["u000001"]}]})").dump());
  ASSERT_EQ(model.asked.size(), 1u);
  EXPECT_TRUE(model.asked[0].prompt.starts_with("TRANSLATE {\"summary\"")) << model.asked[0].prompt;
  // Eight words of minutes: 3 × 8 + 512.
  EXPECT_EQ(model.asked[0].max_tokens, 3 * 8 + 512u);
}

TEST(LocalTranslate, FailuresSayWhy) {
  const auto prompts = local_test::prompts_here();
  {
    ScriptedModel model;
    // Empty minutes are no JSON, so the run fails before it reaches the model, as the empty list
    // of requests shows.
    auto got = translate::run(model, prompts, job(""));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().cause().chain(), "local.call.input");
    EXPECT_TRUE(got.error().said()->starts_with("the minutes to translate do not read: ")) << *got.error().said();
    EXPECT_TRUE(model.asked.empty());
  }
  {
    ScriptedModel model;
    // Raw hands over the text as it is, here JSON that breaks off inside a string. It gets its own
    // cause, apart from that of unreadable input.
    model.on("translate", ScriptedModel::Raw{"{\"summary\": \"cut"});
    auto got = translate::run(model, prompts, job(R"({"summary": "s"})"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().cause().chain(), "local.call.cut_short");
    EXPECT_EQ(*got.error().said(), "the translation was cut short");
  }
}

}  // namespace
