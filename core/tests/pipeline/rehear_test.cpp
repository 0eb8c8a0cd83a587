#include "pipeline/rehear.hpp"

#include <cmath>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

namespace rehear_test {

using core::contract::session::DiarizationSegment;
using core::pipeline::rehear::Cleaned;
using core::pipeline::rehear::Piece;
using core::pipeline::rehear::pieces;
using core::pipeline::rehear::Track;
using core::pipeline::rehear::turns;

struct Active {
  std::size_t slot, first, end;  // frames
};

// `n` frames, 0.9 where a slot is active and 0.1 elsewhere.
std::vector<float> frames(std::size_t n, std::initializer_list<Active> active, float level = 0.9f) {
  std::vector<float> out(n * 8, 0.1f);
  for (const auto& a : active) {
    for (std::size_t f = a.first; f < a.end; ++f) out[f * 8 + a.slot] = level;
  }
  return out;
}

constexpr std::uint64_t S = 16000;  // samples per second

TEST(Turns, OneSlotsRunsJoinAcrossPausesOfASecondAndSortByStart) {
  auto probs = frames(1000, {{0, 0, 50}, {0, 150, 200},     // 100 frames apart: one turn
                             {1, 0, 50}, {1, 151, 200},     // 101 apart: two
                             {3, 40, 60}, {2, 40, 60},      // same times: by slot
                             {5, 990, 1000}});              // open at the end
  probs.insert(probs.end(), {0.9f, 0.9f, 0.9f});            // a partial frame is ignored
  EXPECT_EQ(turns(probs, Track::system),
            (std::vector<DiarizationSegment>{{0.0, 0.5, "system-1"},
                                             {0.0, 2.0, "system-0"},
                                             {0.4, 0.6, "system-2"},
                                             {0.4, 0.6, "system-3"},
                                             {1.51, 2.0, "system-1"},
                                             {9.9, 10.0, "system-5"}}));
}

TEST(Turns, NothingAboveOneHalfIsNoSpeech) {
  const auto half = frames(500, {{0, 0, 500}}, 0.5f);
  EXPECT_TRUE(turns(half, Track::mic).empty());
  EXPECT_TRUE(pieces(half, 500 * 160).empty());
  EXPECT_TRUE(turns({}, Track::mic).empty());
}

TEST(Pieces, CutAtTheLongestPauseWithinReachOrInEqualParts) {
  struct Case {
    const char* name;
    std::vector<float> probs;
    std::uint64_t total;
    std::vector<Piece> want;
  } cases[] = {
      // 60 s without a pause: three of 20 s, widened only at the outer ends.
      {"monologue", frames(6100, {{0, 0, 6000}}), 61 * S, {{0, 20 * S}, {20 * S, 40 * S}, {40 * S, 60 * S + S / 5}}},
      // Pauses of 0.3, 1.2 and 0.8 s: cut at the 1.2 s one.
      {"pauses",
       frames(3100, {{0, 0, 800}, {1, 830, 1600}, {0, 1720, 2400}, {2, 2480, 3000}}),
       31 * S,
       {{0, 16 * S + S / 5}, {17 * S, 30 * S + S / 5}}},
      {"exactly 25 s", frames(2600, {{0, 100, 2600}}), 26 * S, {{S - S / 5, 26 * S}}},
      // Runs of different slots that touch or overlap are one stretch.
      {"touching", frames(300, {{0, 10, 100}, {1, 100, 200}, {2, 150, 250}}), 3 * S, {{0, 2 * S + 7 * S / 10}}},
      // More frames than track: cut at its end, and a piece wholly past it dropped.
      {"past the end", frames(3000, {{0, 0, 2000}, {0, 2200, 3000}}), 10 * S, {{0, 10 * S}}},
      // A long pause within 25 s ends no piece.
      {"long pause", frames(1500, {{0, 200, 570}, {1, 910, 1210}}), 15 * S, {{9 * S / 5, 123 * S / 10}}},
      {"a second's pause", frames(1500, {{0, 200, 570}, {0, 670, 900}}), 15 * S, {{9 * S / 5, 92 * S / 10}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.probs, c.total), c.want) << c.name;
}

// Where nobody speaks for more than a second, between speech and speech.
TEST(Quiet, PausesNoTurnBridges) {
  using core::pipeline::rehear::quiet;
  EXPECT_EQ(quiet(frames(1500, {{0, 200, 570}, {1, 910, 1210}, {0, 1250, 1300}, {2, 1401, 1500}})),
            (std::vector<Piece>{{570 * 160, 910 * 160}, {1300 * 160, 1401 * 160}}));
  EXPECT_TRUE(quiet(frames(1500, {{0, 200, 570}, {0, 670, 900}})).empty());  // a second's pause
  EXPECT_TRUE(quiet(frames(100, {})).empty());
}

TEST(Pieces, NoneIsLongerThan25SecondsNorOverlapsAnother) {
  // Talk of changing lengths with short and long pauses, over 10 minutes.
  std::vector<Active> talk;
  std::size_t at = 0;
  for (std::size_t i = 0; at < 60000; ++i) {
    const std::size_t len = 100 + (i * 7919) % 4000;
    talk.push_back({i % 8, at, std::min<std::size_t>(at + len, 60000)});
    at += len + (i * 104729) % 150;
  }
  std::vector<float> probs(60000 * 8, 0.0f);
  for (const auto& a : talk) {
    for (std::size_t f = a.first; f < a.end; ++f) probs[f * 8 + a.slot] = 0.8f;
  }
  const auto got = pieces(probs, 600 * S);
  ASSERT_FALSE(got.empty());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_LE(got[i].end - got[i].first, 25 * S + 2 * S / 5) << i;  // 25 s and the widening
    EXPECT_LT(got[i].first, got[i].end);
    if (i > 0) {
      EXPECT_LE(got[i - 1].end, got[i].first) << i;
    }
  }
  EXPECT_LE(got.back().end, 600 * S);
}

TEST(SpeechIn, TheSlotsSpeechOrAnySlotsOrTheSpanItself) {
  constexpr std::uint64_t F = 160;  // samples per frame
  const auto probs = frames(400, {{0, 100, 150}, {0, 170, 200}, {1, 300, 350}});
  struct Case {
    const char* name;
    std::size_t slot;
    Piece span;
    Piece want;
  } cases[] = {
      {"margins go", 0, {90 * F + 7, 260 * F}, {100 * F, 200 * F}},
      {"inside speech", 0, {120 * F + 3, 140 * F + 9}, {120 * F + 3, 140 * F + 9}},
      {"another slot's", 2, {280 * F, 390 * F}, {300 * F, 350 * F}},
      {"nobody", 0, {210 * F, 290 * F}, {210 * F, 290 * F}},
      {"past the frames", 1, {390 * F, 500 * F}, {390 * F, 500 * F}},
      {"empty", 0, {120 * F, 120 * F}, {120 * F, 120 * F}},
  };
  for (const auto& c : cases) EXPECT_EQ(core::pipeline::rehear::speech_in(probs, c.slot, c.span), c.want) << c.name;
}

// A track held in memory.
class Memory final : public core::audio::track::Samples {
 public:
  explicit Memory(std::vector<float> x) : x_(std::move(x)) {}
  std::uint64_t len() const override { return x_.size(); }
  void read_into(std::uint64_t from, std::uint64_t to, std::vector<float>& out) const override {
    to = std::min<std::uint64_t>(to, x_.size());
    if (from < to) out.insert(out.end(), x_.begin() + static_cast<std::ptrdiff_t>(from), x_.begin() + static_cast<std::ptrdiff_t>(to));
  }

 private:
  std::vector<float> x_;
};

// A quiet talker: a tone that comes and goes, loud enough to be speech.
std::vector<float> talk(std::size_t n, float amplitude, double freq) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool on = (i / 8000) % 3 != 2;
    x[i] = on ? amplitude * static_cast<float>(std::sin(2 * M_PI * freq * static_cast<double>(i) / 16000)) : 0.0005f;
  }
  return x;
}

std::vector<float> read(Cleaned& c, std::uint64_t from, std::uint64_t to) {
  auto got = c.cancel_echo(from, to);
  return {got.begin(), got.end()};
}

TEST(Cleaned, WithoutACancellerTheMicrophoneIsLevelFollowedInSteps) {
  const Memory mic(talk(50000, 0.01f, 440));
  const Memory system(std::vector<float>(50000, 0.0f));
  Cleaned cleaned(mic, system, {}, nullptr);
  // The same follower over the same steps of 1600.
  core::pipeline::segmenter::Level level;
  std::vector<float> want;
  for (std::uint64_t at = 0; at < 50000; at += 1600) {
    auto block = mic.read_range(at, std::min<std::uint64_t>(at + 1600, 50000));
    const auto [g0, g1] = level.push(block);
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (g0 != 1.0f || g1 != 1.0f) block[i] *= g0 + (g1 - g0) * static_cast<float>(i) / static_cast<float>(block.size() - 1);
    }
    want.insert(want.end(), block.begin(), block.end());
  }
  auto first = read(cleaned, 0, 16000);
  auto second = read(cleaned, 16000, 32000);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, std::vector<float>(want.begin(), want.begin() + 32000));
  EXPECT_GT(std::abs(want[40000 - 1]), std::abs(mic.read_range(39999, 40000)[0]) * 2);  // quiet speech is raised

  // A read that starts before what is held gets what is held; reads past
  // the end are cut there.
  EXPECT_EQ(read(cleaned, 8000, 40000), std::vector<float>(want.begin() + 16000, want.begin() + 40000));
  EXPECT_EQ(read(cleaned, 45000, 90000), std::vector<float>(want.begin() + 45000, want.end()));
  EXPECT_TRUE(read(cleaned, 50000, 60000).empty());
}

TEST(Cleaned, TheCancellerRunsToTheMicrophonesEndWhenTheSystemTrackIsShorter) {
  auto near = talk(80000, 0.05f, 300);
  const auto far = talk(30000, 0.3f, 700);
  for (std::size_t i = 0; i < far.size() && i + 400 < near.size(); ++i) near[i + 400] += 0.5f * far[i];  // echo
  const Memory mic(near);
  const Memory system(far);
  const std::pair<std::uint64_t, core::contract::session::Output> outputs[] = {{0, core::contract::session::Output::speakers}};
  auto whole = Cleaned(mic, system, outputs);
  auto split = Cleaned(mic, system, outputs);
  const auto all = read(whole, 0, 100000);
  ASSERT_EQ(all.size(), 80000u);
  for (float v : all) ASSERT_TRUE(std::isfinite(v));
  auto parts = read(split, 0, 16000);
  auto more = read(split, 16000, 32000);
  parts.insert(parts.end(), more.begin(), more.end());
  more = read(split, 32000, 80000);
  parts.insert(parts.end(), more.begin(), more.end());
  EXPECT_EQ(parts, all);
}

}  // namespace rehear_test
