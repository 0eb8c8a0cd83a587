/*
 * Checks the conversion of any sample rate to 16 kHz and the mixing of channels down to one. A
 * Resampler takes input through push(), which appends what is ready, and flush() has to follow the
 * last push to bring out the tail still held by the filter. The cases look at the filter's shape,
 * exact output counts, independence from how the input is cut up, level, timing and the removal of
 * tones too high for the new rate.
 */
#include "audio/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

using namespace core::audio::resample;

namespace {

std::vector<float> all_at_once(std::uint32_t rate, const std::vector<float>& in, std::size_t* after_push = nullptr) {
  Resampler r(rate);
  std::vector<float> out;
  r.push(in, out);
  // Counted before the flush, so a caller can see how much the filter still holds back.
  if (after_push) *after_push = out.size();
  r.flush(out);
  return out;
}

TEST(Resampler, FilterBankPerRate) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t up, down;
    std::size_t phase0, phase1;
  };
  // up/down is 16000 over the rate in lowest terms: 16000/44100 = 160/441. At 48000 there is only
  // one phase, so its last value is not checked.
  for (const Case& c : {Case{48000, 1, 3, 193, 0}, Case{44100, 160, 441, 193, 192}, Case{8000, 2, 1, 193, 192}}) {
    Resampler r(c.rate);
    EXPECT_EQ(r.up(), c.up) << c.rate;
    EXPECT_EQ(r.down(), c.down) << c.rate;
    ASSERT_EQ(r.phases().size(), c.up);
    EXPECT_EQ(r.phases()[0].size(), c.phase0);
    if (c.up > 1) {
      EXPECT_EQ(r.phases()[1].size(), c.phase1);
    }
    // The taps of all phases sum to L.
    double sum = 0;
    for (const auto& p : r.phases())
      for (float t : p) sum += t;
    EXPECT_NEAR(sum, static_cast<double>(c.up), 1e-4);
  }
}

TEST(Resampler, CountsAt48k) {
  std::size_t after_push = 0;
  // 48000 / 3 = 16000, but an output waits for the half filter of 96 samples after its centre. The
  // push therefore stops 96 / 3 = 32 short, at 15968, and the flush adds the tail.
  auto out = all_at_once(48000, std::vector<float>(48000, 0.0f), &after_push);
  EXPECT_EQ(after_push, 15968u);
  EXPECT_EQ(out.size(), 16033u);
}

TEST(Resampler, PassThroughAt16kAndZero) {
  const std::vector<float> in{0.1f, 0.2f, 0.3f};
  // A rate of 0 is treated like 16000 and not divided by.
  for (std::uint32_t rate : {16000u, 0u}) {
    Resampler r(rate);
    EXPECT_TRUE(r.pass_through());
    std::vector<float> out;
    r.push(in, out);
    r.flush(out);
    EXPECT_EQ(out, in);
  }
}

TEST(Resampler, PiecesGiveTheSameSamplesAsOnePush) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> in(20000);
  for (auto& x : in) x = d(rng);
  for (std::uint32_t rate : {44100u, 48000u, 8000u, 22050u}) {
    auto whole = all_at_once(rate, in);
    Resampler r(rate);
    std::vector<float> out;
    // Sizes run from empty pushes to pieces longer than the filter, so the cuts fall at varied
    // places in it.
    std::uniform_int_distribution<std::size_t> size(0, 700);
    for (std::size_t at = 0; at < in.size();) {
      std::size_t n = std::min(size(rng), in.size() - at);
      r.push(std::span(in).subspan(at, n), out);
      at += n;
    }
    r.flush(out);
    // Compared exactly: state kept between pushes must not change even the rounding.
    EXPECT_EQ(out, whole) << rate;
  }
}

TEST(Resampler, DcStaysOneOnceTheFilterIsInside) {
  auto out = all_at_once(48000, std::vector<float>(4800, 1.0f));
  EXPECT_LT(out[0], 0.9f);  // half the filter reaches before the start
  // 4800 inputs give about 1600 outputs; this range stays clear of the 32 at each end where the
  // filter reaches outside the input.
  for (std::size_t i = 100; i < 1400; ++i) EXPECT_NEAR(out[i], 1.0f, 1e-4) << i;
}

TEST(Resampler, KeepsTimeAlignmentAndPassesTheBand) {
  // A 1 kHz tone at 44.1 kHz comes out as the same tone at 16 kHz, in phase.
  std::vector<float> in(44100);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(2 * std::numbers::pi * 1000.0 * i / 44100.0);
  auto out = all_at_once(44100, in);
  for (std::size_t n = 1000; n < 15000; ++n)
    ASSERT_NEAR(out[n], std::sin(2 * std::numbers::pi * 1000.0 * n / 16000.0), 2e-3) << n;
  // A 10 kHz tone lies above the new Nyquist frequency and is removed.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(2 * std::numbers::pi * 10000.0 * i / 44100.0);
  out = all_at_once(44100, in);
  for (std::size_t n = 1000; n < 15000; ++n) ASSERT_LT(std::abs(out[n]), 1e-3) << n;
}

TEST(Downmix, AveragesWholeFrames) {
  // The old value shows that the result replaces what out held. In the first call the 7.0 is half
  // a frame and is dropped.
  std::vector<float> out{9.0f};
  downmix_to_mono(std::vector<float>{1.0f, 0.0f, 0.5f, 0.5f, 7.0f}, 2, out);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f}));
  // Zero channels are taken as one, so the input comes back unchanged.
  downmix_to_mono(std::vector<float>{1.0f, 2.0f, 3.0f}, 0, out);
  EXPECT_EQ(out, (std::vector<float>{1.0f, 2.0f, 3.0f}));
  downmix_to_mono(std::vector<float>{3.0f, 0.0f, 0.0f}, 3, out);
  EXPECT_EQ(out, (std::vector<float>{1.0f}));
}

}  // namespace
