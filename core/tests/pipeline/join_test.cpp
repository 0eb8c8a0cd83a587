#include "pipeline/join.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/utf8.hpp"

namespace {

using core::pipeline::join::Line;
using core::pipeline::join::lines;
using core::pipeline::join::Piece;
using core::pipeline::join::ranges;

TEST(JoinRanges, WordsIdeographsAndNothingForPunctuation) {
  using R = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(ranges(U"don't e-mail 3.5, ok."), (R{{0, 5}, {6, 12}, {13, 16}, {18, 21}}));
  EXPECT_EQ(ranges(U"会议，好+1"), (R{{0, 1}, {1, 2}, {3, 4}, {4, 5}, {5, 6}}));
  EXPECT_EQ(ranges(U"café"), (R{{0, 3}, {3, 4}}));
  EXPECT_EQ(ranges(U"  ,!「」 — …"), R{});
}

struct Active {
  std::size_t slot, first, end;  // frames
};

std::vector<float> frames(std::size_t n, std::initializer_list<Active> active) {
  std::vector<float> out(n * 8, 0.1f);
  for (const auto& a : active) {
    for (std::size_t f = a.first; f < a.end; ++f) out[f * 8 + a.slot] = 0.9f;
  }
  return out;
}

// A piece whose characters are 0.1 s apart from `at` seconds on.
Piece timed(const std::string& text, double at) {
  Piece p{text, static_cast<std::uint64_t>(at * 16000), 0, std::vector<std::uint64_t>{}};
  const auto chars = core::text::utf8::code_points(text);
  for (std::size_t i = 0; i < chars.size(); ++i) p.samples->push_back(static_cast<std::uint64_t>((at + 0.1 * i) * 16000));
  p.end = static_cast<std::uint64_t>((at + 0.1 * chars.size()) * 16000);
  return p;
}

struct Said {
  std::string text;
  std::uint8_t slot;
  bool operator==(const Said&) const = default;
};
void PrintTo(const Said& s, std::ostream* os) { *os << "{" << s.text << ", " << int(s.slot) << "}"; }

std::vector<Said> said(const std::vector<Line>& got) {
  std::vector<Said> out;
  for (const auto& l : got) out.push_back({l.text, l.slot});
  return out;
}

// Every character but white space of a piece with words is in exactly one
// line, in order, with its sample.
void keeps_every_character(const std::vector<Piece>& in, const std::vector<Line>& out) {
  std::string want, have;
  for (const auto& p : in) {
    if (ranges(core::text::utf8::code_points(p.text)).empty()) continue;
    for (char c : p.text) {
      if (c != ' ') want += c;
    }
  }
  for (const auto& l : out) {
    for (char c : l.text) {
      if (c != ' ') have += c;
    }
    if (l.samples) {
      EXPECT_EQ(l.samples->size(), core::text::utf8::code_points(l.text).size()) << l.text;
    }
  }
  EXPECT_EQ(have, want);
}

TEST(JoinLines, AChangeOfSpeakerIsCheapAtASentencesEndAndDearInsideIt) {
  // "hello there friend" from 0.0 s, the next words from 2.0 s: slot 0, then
  // slot 1 (from 1.8 s, as a word's window begins 0.12 s before it).
  const auto probs = frames(400, {{0, 0, 180}, {1, 180, 400}});
  struct Case {
    const char* name;
    std::string text;
    std::vector<Said> want;
  } cases[] = {
      // After a full stop a change costs 2.0: one word of evidence is not enough...
      {"one word after a full stop", "hello there friend. ok", {{"hello there friend. ok", 0}}},
      // ...but several are.
      {"a sentence after a full stop", "hello there friend. how are you now",
       {{"hello there friend.", 0}, {"how are you now", 1}}},
      // After a question mark it is free.
      {"one word after a question", "hello there friend? ok", {{"hello there friend?", 0}, {"ok", 1}}},
  };
  for (const auto& c : cases) {
    // Place the second sentence at 2.0 s: pad the first with spaces.
    std::string text = c.text;
    const std::size_t split = text.find_first_of(".?") + 1;
    text = text.substr(0, split) + std::string(20 - split, ' ') + text.substr(split + 1);
    const std::vector<Piece> in{timed(text, 0.0)};
    const auto got = lines(in, probs);
    EXPECT_EQ(said(got), c.want) << c.name;
    keeps_every_character(in, got);
  }
}

TEST(JoinLines, ChineseChangesFreelyAfterTheFullStopCheaplyAfterACommaAndDearlyElse) {
  // Characters 0.2 s apart; the seventh (at 1.2 s) is punctuation or space,
  // slot 1 speaks from 1.4 s.
  const auto probs = frames(200, {{0, 0, 128}, {1, 128, 200}});
  auto timed_slow = [](const std::string& text) {
    Piece p = timed(text, 0.0);
    for (std::size_t i = 0; i < p.samples->size(); ++i) (*p.samples)[i] = i * 3200;
    p.end = p.samples->size() * 3200;
    return std::vector<Piece>{p};
  };
  EXPECT_EQ(said(lines(timed_slow("我们今天开会。你好"), probs)), (std::vector<Said>{{"我们今天开会。", 0}, {"你好", 1}}));
  EXPECT_EQ(said(lines(timed_slow("我们今天开会，你好"), probs)), (std::vector<Said>{{"我们今天开会，", 0}, {"你好", 1}}));
  EXPECT_EQ(said(lines(timed_slow("我们今天开会 你好"), probs)), (std::vector<Said>{{"我们今天开会 你好", 0}}));
}

TEST(JoinLines, UntimedEmptyAndFramelessPieces) {
  const auto probs = frames(300, {{3, 100, 300}});
  Piece untimed{"  hello world  ", 1 * 16000, 3 * 16000, std::vector<std::uint64_t>{1, 2}};  // wrong count
  Piece bare{" hi ", 0, 8000, std::nullopt};
  const std::vector<Piece> in{{" ,!? ", 0, 100, std::nullopt}, untimed, bare};
  const auto got = lines(in, probs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Line{"hello world", std::nullopt, 1, 16000, 48000, 3}));
  EXPECT_EQ(got[1], (Line{"hi", std::nullopt, 2, 0, 8000, 0}));  // 0.0-0.5 s: every slot at 0.1, the lowest wins
  keeps_every_character(in, got);

  // Without frames every line is slot 0, and a timed piece stays one line.
  const std::vector<Piece> two{timed("one two. three?", 0.0), timed("four", 2.0)};
  EXPECT_EQ(said(lines(two, {})), (std::vector<Said>{{"one two. three?", 0}, {"four", 0}}));
  // An untimed piece past every frame counts nothing: slot 0.
  EXPECT_EQ(lines(std::vector<Piece>{{"late", 100 * 16000, 101 * 16000, std::nullopt}}, probs)[0].slot, 0);
}

TEST(JoinLines, LinesCarryTheirSamplesTimesAndPieceAndNeverSpanPieces) {
  const auto probs = frames(400, {{2, 0, 400}});
  const std::vector<Piece> in{timed("a b", 0.0), timed("c", 1.0)};
  const auto got = lines(in, probs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Line{"a b", std::vector<std::uint64_t>{0, 1600, 3200}, 0, 0, in[0].end, 2}));
  EXPECT_EQ(got[1], (Line{"c", std::vector<std::uint64_t>{16000}, 1, 16000, in[1].end, 2}));

  // t1 of a line cut inside a piece is the next line's first unit.
  const auto changes = frames(400, {{0, 0, 100}, {1, 100, 400}});
  const auto cut = lines(std::vector<Piece>{timed("hey? you all here", 0.6)}, changes);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].t1, cut[1].t0);
  EXPECT_EQ(cut[1].t0, static_cast<std::uint64_t>((0.6 + 0.5) * 16000));
}

TEST(JoinLines, WindowsAreClampedToTheFramesAndTiesKeepTheLowerSlot) {
  // A unit at 0.05 s looks at frames [0, 16); one beyond the last frame at the last.
  auto early = frames(100, {{5, 10, 16}, {6, 16, 100}});
  EXPECT_EQ(lines(std::vector<Piece>{timed("x", 0.05)}, early)[0].slot, 5);
  auto last = frames(100, {{4, 99, 100}});
  EXPECT_EQ(lines(std::vector<Piece>{timed("x", 5.0)}, last)[0].slot, 4);
  // Equal slots: the lower starts, and a tie later does not switch.
  std::vector<float> tie(100 * 8, 0.5f);
  EXPECT_EQ(lines(std::vector<Piece>{timed("x", 0.5)}, tie)[0].slot, 0);
  auto then = frames(100, {{1, 0, 30}, {1, 30, 100}, {2, 30, 100}});
  EXPECT_EQ(said(lines(std::vector<Piece>{timed("a?    b", 0.0)}, then)), (std::vector<Said>{{"a?    b", 1}}));
}

}  // namespace
