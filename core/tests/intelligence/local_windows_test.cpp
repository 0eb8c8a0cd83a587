// Cutting a transcript into windows by its lines' token counts.
#include "intelligence/local/minutes/windows.hpp"

#include <gtest/gtest.h>

namespace {

using namespace core::intelligence::local;
using minutes::Stretch;

struct Said {
  std::string speaker, text;
};

std::vector<input::Line> lines_of(const std::vector<Said>& said) {
  std::vector<input::Line> out;
  for (std::size_t i = 0; i < said.size(); ++i) {
    // Only id, speaker and text are set; token counts are passed to cut separately, one per line.
    input::Line l;
    l.id = "u" + std::to_string(100000 + i);
    l.speaker = said[i].speaker;
    l.text = said[i].text;
    out.push_back(l);
  }
  return out;
}

// n lines of one speaker, none ending a sentence.
std::vector<input::Line> plain(std::size_t n, std::string speaker = "S1") {
  return lines_of(std::vector<Said>(n, Said{speaker, "and so on"}));
}

// A window closes once its lines reach a hard budget, or earlier at a finished sentence when
// another speaker follows. A short rest joins the last window instead of forming its own. Later
// windows also carry preceding lines as context, within a separate budget.
TEST(LocalWindows, BudgetsSentenceEndsAndTailsDecideWhereWindowsClose) {
  struct Case {
    const char* name;
    std::vector<input::Line> lines;
    std::vector<std::uint64_t> counts;
    // Each expected window gives context start, own start and end, with the end excluded.
    std::vector<Stretch> windows;
  };
  // Puts the ending on the third line and the change of speaker on the fourth, so the one place
  // for an early close is after three lines.
  auto ended = [](std::string end, std::string next_speaker) {
    auto ls = plain(6);
    ls[2].text = "we agree" + end;
    ls[3].speaker = next_speaker;
    return ls;
  };
  const std::vector<std::uint64_t> thousands(6, 1000);
  // With 1000 tokens a line, the fourth line reaches 4000 and closes the window. Context is then
  // gathered backwards: 1000 three times makes 3000 and fits, but 1000, 1001 and 1000 make 3001,
  // so the oldest of those lines stays out. A single line of 3001 exceeds the context budget and
  // leaves the next window without any.
  const Case cases[] = {
      {"no lines", {}, {}, {}},
      {"one huge line", plain(1), {9000}, {{0, 0, 1}}},
      {"hard budget at the fourth line", plain(6), thousands, {{0, 0, 4}, {1, 4, 6}}},
      {"sentence end before a new speaker", ended("。", "S2"), thousands, {{0, 0, 3}, {0, 3, 6}}},
      {"sentence end with white space after", ended("!  \n", "S2"), thousands, {{0, 0, 3}, {0, 3, 6}}},
      {"sentence end, same speaker", ended("。", "S1"), thousands, {{0, 0, 4}, {1, 4, 6}}},
      {"only the last character counts", ended("?」", "S2"), thousands, {{0, 0, 4}, {1, 4, 6}}},
      {"an ellipsis in brackets is no end", ended("…)", "S2"), thousands, {{0, 0, 4}, {1, 4, 6}}},
      {"a tail of 1049 joins", plain(5), {1000, 1000, 1000, 1000, 1049}, {{0, 0, 5}}},
      {"a tail of 1050 does not", plain(5), {1000, 1000, 1000, 1000, 1050}, {{0, 0, 4}, {1, 4, 5}}},
      {"a context of 3000 keeps three lines", plain(6), {1000, 1000, 1000, 1000, 2000, 2000},
       {{0, 0, 4}, {1, 4, 6}}},
      {"a context of 3001 keeps two", plain(5), {1000, 1000, 1001, 1000, 2000}, {{0, 0, 4}, {2, 4, 5}}},
      {"a line over the context budget leaves none", plain(3), {3001, 3001, 3001}, {{0, 0, 2}, {2, 2, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = minutes::cut(c.lines, c.counts);
    EXPECT_EQ(got, c.windows);
    // Own lines cover every line once, in order.
    std::size_t next = 0;
    for (const auto& w : got) {
      EXPECT_EQ(w.from, next);
      EXPECT_LE(w.context_from, w.from);
      EXPECT_LT(w.from, w.to);
      next = w.to;
    }
    // Catches lines lost at the end; for the empty transcript both sides are zero.
    EXPECT_EQ(next, c.lines.size());
  }
  // A blank text never ends a window by the sentence rule.
  auto blank = ended("", "S2");
  // The speaker still changes after this line, so the blank text alone prevents the early close.
  blank[2].text = "  ";
  EXPECT_EQ(minutes::cut(blank, thousands), (std::vector<Stretch>{{0, 0, 4}, {1, 4, 6}}));
}

}  // namespace
