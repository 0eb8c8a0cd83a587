/*
 * Checks how Chinese text is kept out of English output. `reply_in_language` puts the same
 * question a second time when an English answer contains Chinese, `without_cjk` cuts Chinese from
 * a text, and `finish_text` applies such a cut to a finished text and counts it. The scripted
 * model supplies the answers and records how often it was asked.
 */
#include "intelligence/local/minutes/language.hpp"

#include <gtest/gtest.h>

#include "intelligence/local/text.hpp"
#include "intelligence/local_model_fixture.hpp"
#include "intelligence/local_words_fixture.hpp"

namespace {

using namespace core::intelligence::local;
using core::json::Json;
using local_test::ScriptedModel;

// The scripted model only records the schema, so an empty one is enough.
const Json schema = Json::object();

// The reply must hold JSON with a "what" string; a text reply would make `std::get` throw.
std::string said_in(const client::Content& c) {
  return std::get<client::Content::Json>(c.value).value.at("what").get<std::string>();
}

TEST(LocalLanguage, AnEnglishAnswerWithChineseIsAskedOnceMore) {
  struct Case {
    const char* lang;
    std::vector<ScriptedModel::Answer> answers;
    const char* kept;  // "" when the operation fails
    std::size_t asks;
    std::uint64_t retried;
  };
  const auto what = [](const char* s) { return ScriptedModel::Answer(Json{{"what", s}}); };
  const auto failure = ScriptedModel::Answer(Failure::call(core::log::Cause::make("http"), "down"));
  // The second answer wins only if it is free of Chinese; otherwise the first stays, so 方案A is
  // kept over 方案B and over a reply that is no JSON. A failed second call fails the whole operation
  // even though a first answer exists. "en-US" is not treated as "en", so nothing is asked again.
  const Case cases[] = {
      {"zh", {what("我们选了方案A")}, "我们选了方案A", 1, 0},
      {"en", {what("We chose 方案A"), what("We chose plan A")}, "We chose plan A", 2, 1},
      {"en", {what("We chose 方案A"), what("We chose 方案B")}, "We chose 方案A", 2, 1},
      {"en", {what("We chose 方案A"), ScriptedModel::Raw{"cut"}}, "We chose 方案A", 2, 1},
      {"en", {what("We chose 方案A"), failure}, "", 2, 1},
      {"en", {what("We chose plan A")}, "We chose plan A", 1, 0},
      {"en-US", {what("We chose 方案A")}, "We chose 方案A", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lang << " " << c.kept);
    ScriptedModel model;
    for (const auto& a : c.answers) model.on("write", a);
    minutes::Diagnostics counts;
    auto got = minutes::reply_in_language(model, c.lang, "write", "the prompt", schema, 600, counts);
    EXPECT_EQ(model.asked.size(), c.asks);
    for (const auto& a : model.asked) {
      EXPECT_EQ(a.prompt, "the prompt");
      EXPECT_EQ(a.max_tokens, 600u);
    }
    // Indexing creates a missing counter as zero, so this also holds for cases without a second
    // question. The check at the end uses `contains` on a fresh tally for that reason.
    EXPECT_EQ(counts["lang_retried"], c.retried);
    if (std::string(c.kept).empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().cause().chain(), "local.call.http");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(said_in(*got), c.kept);
  }
  // A reply without JSON is not asked again.
  ScriptedModel model;
  // The text is Chinese, so it is the lack of JSON alone that prevents the second question.
  model.on("write", ScriptedModel::Raw{"方案"});
  minutes::Diagnostics counts;
  ASSERT_TRUE(minutes::reply_in_language(model, "en", "write", "p", schema, 600, counts));
  EXPECT_EQ(model.asked.size(), 1u);
  EXPECT_FALSE(counts.contains("lang_retried"));
}

TEST(LocalLanguage, WithoutCjkTakesOutAsidesAndRuns) {
  struct Case { const char* in; std::optional<std::string> out; };
  // No value means there was nothing to remove, whereas empty text means everything went. A
  // bracketed aside goes whole if it holds Chinese, but of nested ones only the inner: "a (b (中)
  // c) d" keeps "(b c)". The full-width "！" counts as Chinese.
  const Case cases[] = {
      {"Budget approved (预算已批) by S1", "Budget approved by S1"},
      {"Use 微信 for chat", "Use for chat"},
      {"Plan (final) done", std::nullopt},
      {"方案", ""},
      {"Done！", "Done"},
      {"a (b (中) c) d", "a (b c) d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::without_cjk(c.in), c.out);
  }
}

TEST(LocalLanguage, FinishTextTakesChineseOutOfEnglishOnly) {
  const auto w = *words::read(local_test::words_json().dump());
  minutes::Diagnostics counts;
  EXPECT_EQ(minutes::finish_text("Done！", 200, "en", {"S1"}, w, counts), "Done");
  // The counter rises only when something was removed, so it stays at 1 through the clean English
  // text and the Chinese one below.
  EXPECT_EQ(counts["cjk_removed"], 1u);
  EXPECT_EQ(minutes::finish_text("We agreed.", 200, "en", {"S1"}, w, counts), "We agreed.");
  EXPECT_EQ(counts["cjk_removed"], 1u);
  EXPECT_EQ(minutes::finish_text("预算已批。", 200, "zh", {"S1"}, w, counts), "预算已批。");
  EXPECT_EQ(counts["cjk_removed"], 1u);
}

}  // namespace
