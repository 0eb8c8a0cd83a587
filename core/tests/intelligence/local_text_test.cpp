/*
 * Checks the text helpers that tidy model output: cleaning stray references and speaker labels,
 * cutting a text the token limit broke off, choosing a bounded set of references, and removing
 * Chinese characters. Each helper is called directly with small literals, without a model or
 * prompts. The tables pair an input with its exact result, spaces included.
 */
#include "intelligence/local/text.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace core::intelligence::local;
using Labels = std::vector<std::string>;

TEST(LocalText, CleanUpTidiesWhatTheModelWrote) {
  struct Case { const char* in; Labels labels; const char* out; };
  // Labels in the list are kept and given braces where they stand bare, and unknown ones are
  // removed. Matching respects word edges, so neither "S12" nor "TS2" counts as S2. Brackets left
  // with only references or a lead-in word go, and labels trailing after a finished sentence go
  // too. Some removals leave two spaces behind, as in "Check  and too".
  const Case cases[] = {
      {"Launch the beta (a3, a4) {S2} will check.", {"S1", "S2"}, "Launch the beta {S2} will check."},
      {"Launch the beta (a3, a4) {S2} will check.", {}, "Launch the beta will check."},
      {"Ask S2 to review", {"S2"}, "Ask {S2} to review"},
      {"Ask S12 to review", {"S1", "S2"}, "Ask S12 to review"},
      {"TS2 ready", {"S2"}, "TS2 ready"},
      {"{S2}", {"S2"}, "{S2}"},
      {"Ask { S3 } now", {"S3"}, "Ask {S3} now"},
      {"Ask {S9} now", {"S3"}, "Ask now"},
      {"Price ,, ， 5", {}, "Price , 5"},
      {"Plan (, see) ok", {}, "Plan ok"},
      {"Plan （参考） ok", {}, "Plan ok"},
      {"Plan (Refs: ) ok", {}, "Plan ok"},
      {"Owner by .", {}, "Owner."},
      {"done ,。", {}, "done。"},
      {"done ; . Next", {}, "done. Next"},
      {"We agree. {S1} {S2}", {"S1", "S2"}, "We agree."},
      {"We agree {S1}.", {"S1", "S2"}, "We agree {S1}."},
      {"a { stray} b", {"S1"}, "a b"},
      {"x } {S1} y {", {"S1"}, "x  {S1} y"},
      {"Check {a12} and (n1, {n2}) too", {}, "Check  and too"},
      {" , ; trimmed ;, ", {}, "trimmed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::clean_up(c.in, c.labels, {}), c.out);
  }
  EXPECT_EQ(text::clean_up("Budget (open question) agreed", {}, {"open question"}), "Budget agreed");
  // The extra phrases are compared as plain text: "a.b*" matches itself in brackets, and "(x" does
  // not remove "(x)".
  EXPECT_EQ(text::clean_up("Budget (a.b*) agreed (x)", {}, {"a.b*", "(x"}), "Budget agreed (x)");
}

TEST(LocalText, CutAtSentenceOnlyWhenTheLimitWasReached) {
  // The third argument stands for the raw answer and the last for the limit. At 97 of 100 the text
  // is taken as complete; at 98 it counts as broken off.
  const std::string ninety_seven(97, 'a'), ninety_eight(98, 'a');
  EXPECT_EQ(text::cut_at_sentence("First point. Second poi", "en", ninety_seven, 100), "First point. Second poi");
  EXPECT_EQ(text::cut_at_sentence("First point. Second poi", "en", ninety_eight, 100), "First point.");
  // A comma serves as the cut only when it comes late enough. Here it follows the first letter, so
  // the text stays whole; in "one two three, four" it follows 13 of 19 characters and becomes a
  // full stop.
  EXPECT_EQ(text::cut_at_sentence("A, long clause without end", "en", ninety_eight, 100), "A, long clause without end");
  EXPECT_EQ(text::cut_at_sentence("讨论了预算，决定下周再议，还要", "zh", ninety_eight, 100), "讨论了预算，决定下周再议。");
  EXPECT_EQ(text::cut_at_sentence("one two, three four five", "en", ninety_eight, 100), "one two, three four five");
  EXPECT_EQ(text::cut_at_sentence("one two three, four", "en", ninety_eight, 100), "one two three.");
  // Text that already ends in a closing bracket, quote or sentence mark stays as it is, even at
  // the limit.
  for (const char* closed : {"Said (so）", "He said \"go\"", "Ends in ”", "Done!"}) {
    SCOPED_TRACE(closed);
    EXPECT_EQ(text::cut_at_sentence(closed, "en", ninety_eight, 100), closed);
  }
  EXPECT_EQ(text::cut_at_sentence("", "en", ninety_eight, 100), "");
}

TEST(LocalText, GatherRefsTakesTurnsOrSpreadsOverTheLists) {
  std::map<std::string, std::size_t> at{{"u1", 1}, {"u2", 2}, {"u3", 3}, {"u4", 4}};
  auto position = [&](std::string_view r) {
    auto it = at.find(std::string(r));
    // An unknown reference gets the largest position, so it would sort behind the known ones.
    return it == at.end() ? SIZE_MAX : it->second;
  };
  EXPECT_EQ(text::gather_refs({{"u1", "u2"}, {"u3"}, {"u2", "u4"}}, 6, position),
            (std::vector<std::string>{"u1", "u2", "u3", "u4"}));
  // The lists take turns: u4, u2, then u3 fills the limit of three and u1 is left out. The result
  // is then sorted by position.
  EXPECT_EQ(text::gather_refs({{"u4", "u3"}, {}, {"u2", "u1"}}, 3, position),
            (std::vector<std::string>{"u2", "u3", "u4"}));
  std::vector<std::vector<std::string>> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"r" + std::to_string(i)});
  auto keep_order = [](std::string_view) { return std::size_t{0}; };
  // With more lists than places, the picks spread from first to last: 0, 4.5 rounded up to 5, and
  // 9. Equal positions must keep their order here.
  EXPECT_EQ(text::gather_refs(ten, 3, keep_order), (std::vector<std::string>{"r0", "r5", "r9"}));
  EXPECT_EQ(text::gather_refs(ten, 1, keep_order), (std::vector<std::string>{"r0"}));
  EXPECT_TRUE(text::gather_refs(ten, 0, keep_order).empty());
}

TEST(LocalText, SpeakersNullableAndCjk) {
  std::vector<input::Line> lines(4);
  lines[0].speaker = "S10";
  lines[1].speaker = "?";
  lines[2].speaker = "S2";
  lines[3].speaker = "S10";
  // Sorted by number, so S2 comes before S10, with repeats and the unknown speaker "?" left out.
  EXPECT_EQ(text::speakers(lines), (std::vector<std::string>{"S2", "S10"}));
  EXPECT_EQ(text::speaker_number("S+7"), 7u);
  EXPECT_EQ(text::speaker_number("Sx"), UINT32_MAX);
  EXPECT_EQ(text::nullable({{"type", "string"}}).dump(), R"({"anyOf":[{"type":"string"},{"type":"null"}]})");
  // No value means there was nothing to remove. That differs from the empty string below, where
  // all of the text was removed.
  EXPECT_FALSE(text::without_cjk("plain English"));
  EXPECT_EQ(text::without_cjk("The budget (预算) is 预算 set"), "The budget is set");
  EXPECT_EQ(text::without_cjk("预算。"), "");
}

}  // namespace
