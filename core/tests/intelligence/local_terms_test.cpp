/*
 * Checks how terms, corrections and echo marks from several transcript windows are brought
 * together. Spellings of one term are merged first, and the merged terms are then split into
 * glossary entries and context, leaving out those the existing glossary holds. The diagnostics
 * counters are checked beside the results, since they record how much was merged or listed.
 */
#include "intelligence/local/minutes/terms.hpp"

#include <gtest/gtest.h>

namespace {

using namespace core::intelligence::local;
using core::json::Json;
using minutes::MergedTerm;

// Fills in just the terms and the sound fixes; the other members of the window keep their
// defaults.
minutes::Window with_terms(std::vector<minutes::Term> terms, std::vector<sound::Fix> fixed = {}) {
  minutes::Window w;
  w.notes.terms = std::move(terms);
  w.fixed = std::move(fixed);
  return w;
}

TEST(LocalTerms, MergedByKeysAndRepresentedByTheMostSaid) {
  // The folded text is where spellings are counted: "dashboard" occurs twice, "api" twice, "api
  // gateway" once and "Dashboarrd" never.
  const auto folded = minutes::assembly_fold("the dashboard is up\nDashboard again\nan API gateway\napi");
  minutes::Diagnostics counts;
  const auto merged = minutes::merge_terms(
      {with_terms({{"Dashboard", "product", "a"}, {"API gateway", "product", "b"}}),
       with_terms({{"dashboard", "product", "c"}, {"Dashboarrd", "product", "d"}, {"API", "product", "e"}})},
      folded, counts);
  // "API" wins over the longer "API gateway" because it is said more often, and each winner keeps
  // its own note. Five terms in two groups make three merged.
  EXPECT_EQ(merged, (std::vector<MergedTerm>{{"Dashboard", "a"}, {"API", "e"}}));
  EXPECT_EQ(counts.at("terms_merged"), 3u);
  // Equal counts: the longer spelling; equal lengths: the earlier.
  minutes::Diagnostics again;
  // With an empty text each spelling counts zero, so length decides.
  EXPECT_EQ(minutes::merge_terms({with_terms({{"Kube", "p", "1"}, {"Kubee", "p", "2"}, {"KUBE", "p", "3"}})}, "", again),
            (std::vector<MergedTerm>{{"Kubee", "2"}}));
  minutes::Diagnostics none;
  EXPECT_TRUE(minutes::merge_terms({with_terms({})}, "", none).empty());
  // The counter is not created when nothing was merged, so calling at() for it would throw.
  EXPECT_FALSE(none.contains("terms_merged"));
}

TEST(LocalTerms, EchoesAreLinesAnotherSpeakerSaidJustBefore) {
  auto in = *input::build(
      "@@QUORVEL-LOCAL minutes en\n@@TRANSCRIPT\n"
      "[u000001 00:00] S2: the budget is approved today\n"
      "[u000002 00:05 echo?] S1: budget approved today\n"
      "[u000003 00:10] S3: the budget is approved today\n"
      "[u000004 00:20 echo?] S1: ...\n"
      "[u000005 00:21 echo?] S1: nothing alike here\n"
      "[u000006 00:22] ?: nothing alike here\n");
  minutes::Diagnostics counts;
  // u000002 is marked and repeats most of what S2 said five seconds before. u000003 repeats the
  // same words but has no echo? mark, u000004 has no words to compare, and the only line like
  // u000005 comes after it.
  EXPECT_EQ(minutes::list_echoes(in.lines, "en", counts), (std::vector<std::string>{"u000002"}));
  EXPECT_EQ(counts.at("echo_listed"), 1u);
}

TEST(LocalTerms, NewTermsSplitIntoGlossaryEntriesAndContext) {
  const std::vector<MergedTerm> terms{{"Qwen", "a model"}, {"Kafka", "a queue"}, {"model", "x"}};
  // "model" is dropped because the glossary row holds it. " quin " equals "Quin" once trimmed and
  // folded, so it adds no second alias, and the fix to "Kafkaesque" still gives Kafka its alias
  // "Coffee".
  const auto split = minutes::split_terms(
      terms, "| Tool | model |\n",
      {with_terms({}, {{"u000001", "Quin", "Qwen"}, {"u000002", " quin ", "Qwen"}, {"u000003", "Coffee", "Kafkaesque"}})});
  EXPECT_EQ(split.glossary, Json::parse(R"([{"spelling": "Qwen", "aliases": ["Quin"], "note": "a model"},
      {"spelling": "Kafka", "aliases": ["Coffee"], "note": "a queue"}])"));
  EXPECT_EQ(split.context, Json::parse(R"([{"spelling": "Qwen", "note": "a model"}, {"spelling": "Kafka", "note": "a queue"}])"));
}

TEST(LocalTerms, ATermTheGlossaryHoldsIsNotNewInAnyScript) {
  // Written composed in the glossary and by the model alike, and in width or letter-case variants.
  const std::vector<MergedTerm> terms{{"Café", "a"}, {"Müller", "b"}, {"회의", "c"}, {"ＭÜＬＬＥＲ", "d"}, {"Kafka", "e"}};
  const auto split = minutes::split_terms(terms, "| Café | cafe |\n| Müller | mueller |\n| 회의 | meeting |\n", {});
  // Kafka is new, but no fix supplies a misheard spelling, so it appears in the context and not
  // among the glossary entries.
  EXPECT_EQ(split.glossary, Json::array());
  EXPECT_EQ(split.context, Json::parse(R"([{"spelling": "Kafka", "note": "e"}])"));
  // Keys of the same spelling, composed or decomposed, group together.
  minutes::Diagnostics counts;
  EXPECT_EQ(minutes::merge_terms({with_terms({{"Café", "p", "1"}, {"Cafe\u0301", "p", "2"}})}, "", counts).size(), 1u);
}

TEST(LocalTerms, CorrectionsOfEveryWindowInOrder) {
  minutes::Window a, b;
  a.corrected = {{"u000001", "one"}};
  b.corrected = {{"u000007", "seven"}, {"u000009", "nine"}};
  // The order is that of the windows, then that within each window; nothing is sorted by id.
  EXPECT_EQ(minutes::corrections_of({a, b}),
            Json::parse(R"([{"id": "u000001", "text": "one"}, {"id": "u000007", "text": "seven"}, {"id": "u000009", "text": "nine"}])"));
}

}  // namespace
