/*
 * Checks how a minutes record becomes display text. `minutes_view` replaces speaker placeholders
 * with names, tidies white space, turns transcript references into times and takes headings from a
 * phrase book. The `Untranslated` book prints a phrase's key in braces, so the expectations do not
 * depend on any wording. The record, the speakers and the transcript lines are passed in
 * separately, which lets a test leave out what it does not need.
 */
#include "contract/render/minutes_view.hpp"

#include "records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::contract::minutes::Minutes;
using core::contract::minutes::NextStep;
using core::contract::minutes::Recap;
using core::contract::render::minutes_view;
using core::contract::render::one_line;
using core::contract::render::RefShown;
using core::contract::render::trimmed;
using core::contract::render::Untranslated;
using core::contract::session::Speakers;
using core::contract::session::TranscriptLine;

using test_support::speakers_named;

// Only the id and the start matter to the references tested here; the other fields are fillers.
TranscriptLine line(const char* id, double t0) {
  TranscriptLine l;
  l.id = id;
  l.t0 = t0;
  l.t1 = t0 + 1;
  l.speaker = "S1";
  l.text = "words";
  return l;
}

// The language is a parameter because it decides how names are spelled.
Minutes minutes_in(const char* lang) {
  Minutes m;
  m.lang = lang;
  m.at = "2026-03-12T10:00:00Z";
  return m;
}

TEST(OneLine, CollapsesUnicodeWhiteSpace) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Runs of white space become one space and those at the ends vanish, so a text of nothing but an
  // em space ends up empty. The ideographic and no-break spaces count as well.
  const std::vector<Case> cases = {
      {"  a  b  ", "a b"},
      {"line one\nline two", "line one line two"},
      {"a\t\r\n b", "a b"},
      {"中\u3000文\u00A0x", "中 文 x"},
      {"\u2003", ""},
      {"", ""},
      {"a\xff b", "a\xff b"},  // a broken byte is kept, not taken for a space
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.text), c.want) << c.text;
  // `trimmed` works on the two ends only; the line break and space inside stay.
  EXPECT_EQ(trimmed("\u3000 a\n b \n"), "a\n b");
  EXPECT_EQ(trimmed(" \t"), "");
}

TEST(MinutesView, FillsHeadingsAndNamesPeople) {
  const auto& book = Untranslated::shared();
  Minutes m = minutes_in("en");
  m.summary = "\n  {S1} opened.\n{S2} agreed.  \n";
  // S3 has no name and falls back to the speaker phrase with its number. The line break and the
  // double space also show that a recap is collapsed to one line.
  m.recap = {Recap{"{S1} and {S3}\nwill  draft it", {"u000001"}}};
  const Speakers people = speakers_named({{"S1", "Alice"}, {"S2", "Bob"}, {"S3", std::nullopt}});
  const std::vector<TranscriptLine> lines = {line("u000001", 5.0)};

  const auto v = minutes_view(m, people, lines, book);
  EXPECT_EQ(v.summary_heading, "{summary}");
  EXPECT_EQ(v.recap_heading, "{recap}");
  EXPECT_EQ(v.next_steps_heading, "{next-steps}");
  EXPECT_EQ(v.columns, (std::array<std::string, 4>{"{todo}", "{owner}", "{due}", "{source}"}));
  EXPECT_EQ(v.no_next_steps, "{no-next-steps}");
  // The summary keeps its inner line breaks; the recap is one line.
  EXPECT_EQ(v.summary, "Alice opened.\nBob agreed.");
  ASSERT_EQ(v.recap.size(), 1u);
  EXPECT_EQ(v.recap[0].text, "Alice and {speaker} 3 will draft it");
  EXPECT_EQ(v.recap[0].refs, (std::vector<RefShown>{{"u000001", "0:05"}}));
  // No next steps: an empty list, the sentence filled regardless.
  EXPECT_TRUE(v.next_steps.empty());
}

TEST(MinutesView, EnglishMinutesSpellChineseNamesInPinyin) {
  const Speakers people = speakers_named({{"S2", "张伟"}});
  const auto spelled = people.name_in("S2", "en");
  ASSERT_TRUE(spelled);
  // Without this check the test could pass even if the name were not respelled at all.
  ASSERT_NE(*spelled, "张伟");

  Minutes en = minutes_in("en");
  en.summary = "{S2} leads.";
  Minutes zh = minutes_in("zh");
  zh.summary = "{S2}负责。";
  EXPECT_EQ(minutes_view(en, people, {}, Untranslated::shared()).summary, *spelled + " leads.");
  EXPECT_EQ(minutes_view(zh, people, {}, Untranslated::shared()).summary, "张伟负责。");
}

TEST(MinutesView, ResolvesReferencesAgainstTheGivenLines) {
  Minutes m = minutes_in("en");
  // References keep their order and their repeats, and those without a matching line are dropped.
  m.recap = {Recap{"kept", {"u000002", "gone", "u000001", "u000002"}}, Recap{"all gone", {"u000009"}}};
  m.next_steps = {NextStep{"do it", "Ann", std::nullopt, std::nullopt, std::nullopt, {"u000003", "u000004"}}};
  // Two lines share an id: the later one wins.
  const std::vector<TranscriptLine> lines = {line("u000001", 0.4), line("u000002", 59.5), line("u000003", 3599.6),
                                             line("u000002", 61.0), line("u000004", -3.0)};

  const auto v = minutes_view(m, {}, lines, Untranslated::shared());
  ASSERT_EQ(v.recap.size(), 2u);
  // u000002 takes its time from the later line, 61 s, hence 1:01 and not the 59.5 s of the first.
  // A start of 0.4 rounds down to 0:00.
  EXPECT_EQ(v.recap[0].refs,
            (std::vector<RefShown>{{"u000002", "1:01"}, {"u000001", "0:00"}, {"u000002", "1:01"}}));
  // A row whose references are all gone stays, with none.
  EXPECT_EQ(v.recap[1].text, "all gone");
  EXPECT_TRUE(v.recap[1].refs.empty());
  ASSERT_EQ(v.next_steps.size(), 1u);
  // 3599.6 rounds up to 3600 and so gains an hour field; the negative start is shown as 0:00.
  EXPECT_EQ(v.next_steps[0].refs, (std::vector<RefShown>{{"u000003", "1:00:00"}, {"u000004", "0:00"}}));

  // A half second rounds up and carries into the minutes: 59.5 becomes 60, shown as 1:00.
  const std::vector<TranscriptLine> half = {line("u000001", 59.5)};
  m.recap = {Recap{"x", {"u000001"}}};
  EXPECT_EQ(minutes_view(m, {}, half, Untranslated::shared()).recap[0].refs,
            (std::vector<RefShown>{{"u000001", "1:00"}}));
}

TEST(MinutesView, CellsWithNotes) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt value;
    Opt note;
    const char* want;
  };
  // A missing value still gets its phrase, and a note follows in brackets. Value and note both
  // have placeholders filled and white space collapsed. S9 is not among the people, so its number
  // is shown.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "{not-set}"},
      {std::nullopt, "ask  Bob", "{not-set} (ask Bob)"},
      {"{S1}\nand Carol", std::nullopt, "Alice and Carol"},
      {"Friday", "if the\tdeck is ready", "Friday (if the deck is ready)"},
      {"{S9}", "{S1} decides", "{speaker} 9 (Alice decides)"},
  };
  const Speakers people = speakers_named({{"S1", "Alice"}});
  for (const auto& c : cases) {
    Minutes m = minutes_in("en");
    m.next_steps = {NextStep{"write\n the   plan", c.value, c.note, c.value, c.note, {}}};
    const auto v = minutes_view(m, people, {}, Untranslated::shared());
    ASSERT_EQ(v.next_steps.size(), 1u);
    EXPECT_EQ(v.next_steps[0].todo, "write the plan");
    EXPECT_EQ(v.next_steps[0].owner, c.want) << c.want;
    EXPECT_EQ(v.next_steps[0].due, c.want) << c.want;
  }
}

}  // namespace
