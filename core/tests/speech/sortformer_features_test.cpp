/*
 * Compares the log-mel features with a slow reference in double precision that goes the whole way:
 * pre-emphasis, padding, window, direct DFT, triangular filters and logarithm. The reference
 * borrows window() from the code under test, so a wrong window would not show there; its values
 * are pinned in a test of their own. The remaining tests fix the frame counts, the value of
 * silence, the edges of the filter bank and which frames a single sample reaches.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "speech/sortformer_stream/features.hpp"

namespace {

using namespace core::speech::sortformer_stream;

// Slaney's mel scale, written out from its definition.
double hz_to_mel(double hz) { return hz < 1000.0 ? hz * 3.0 / 200.0 : 15.0 + std::log(hz / 1000.0) / (std::log(6.4) / 27.0); }
// The linear and logarithmic parts meet at 1000 Hz, which is 1000 * 3 / 200 = 15 mel.
double mel_to_hz(double mel) { return mel < 15.0 ? mel * 200.0 / 3.0 : 1000.0 * std::exp((mel - 15.0) * std::log(6.4) / 27.0); }

// The features in double precision with a direct DFT, for comparison.
std::vector<double> reference(const std::vector<float>& x) {
  // Filter i rises from point i to i + 1 and falls to i + 2, so 128 filters need 130 points.
  std::vector<double> points(130);
  for (int i = 0; i < 130; ++i) points[i] = mel_to_hz(hz_to_mel(8000.0) * i / 129.0);
  std::vector<double> filters(128 * 257);
  for (int i = 0; i < 128; ++i) {
    for (int k = 0; k < 257; ++k) {
      const double f = k * 8000.0 / 256.0;
      const double up = (f - points[i]) / (points[i + 1] - points[i]);
      const double down = (points[i + 2] - f) / (points[i + 2] - points[i + 1]);
      // A triangle of height 2 / width has an area of one, so wide filters do not outweigh narrow
      // ones.
      filters[i * 257 + k] = std::max(0.0, std::min(up, down)) * 2.0 / (points[i + 2] - points[i]);
    }
  }
  const auto win = window();
  // 256 zeros on each side centre frame t on sample t * 160 and keep the last frame inside y.
  std::vector<double> y(x.size() + 512, 0.0);
  for (std::size_t i = 0; i < x.size(); ++i) y[256 + i] = x[i] - (i ? 0.97 * x[i - 1] : 0.0);
  const std::size_t frames = x.size() / 160 + 1;
  std::vector<double> out;
  for (std::size_t t = 0; t < frames; ++t) {
    std::vector<double> power(257);
    for (int k = 0; k < 257; ++k) {
      std::complex<double> sum;
      for (int j = 0; j < 512; ++j) sum += y[t * 160 + j] * win[j] * std::polar(1.0, -2.0 * M_PI * k * j / 512.0);
      power[k] = std::norm(sum);
    }
    for (int i = 0; i < 128; ++i) {
      double m = 0.0;
      for (int k = 0; k < 257; ++k) m += filters[i * 257 + k] * power[k];
      out.push_back(std::log(m + std::ldexp(1.0, -24)));
    }
  }
  return out;
}

TEST(SortformerFeatures, MatchADirectDftWithinTolerance) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
  std::vector<float> x(1000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = noise(gen) + 0.4f * std::sin(0.05f * static_cast<float>(i));
  const auto got = mel_features(mel_basis(), x);
  ASSERT_TRUE(got);
  const auto want = reference(x);
  ASSERT_EQ(got->d1, 7u);
  ASSERT_EQ(got->values.size(), want.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got->values[i] - want[i]));
  EXPECT_LT(worst, 1e-4);
}

TEST(SortformerFeatures, FrameCountsAndSilence) {
  const auto basis = mel_basis();
  for (auto [n, frames] : {std::pair<std::size_t, std::size_t>{0, 1}, {159, 1}, {160, 2}, {486400, 3041}}) {
    const auto got = mel_features(basis, std::vector<float>(n, 0.0f));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->d0, 1u);
    EXPECT_EQ(got->d1, frames) << n;
    EXPECT_EQ(got->d2, 128u);
    if (n == 0) {
      // Silence leaves only the floor added before the logarithm: ln(2^-24) = -16.635532.
      for (float v : got->values) EXPECT_FLOAT_EQ(v, -16.635532f);
    }
  }
}

TEST(SortformerFeatures, WindowAndFilterBankEdges) {
  const auto w = window();
  // The 400 window values sit in the middle of 512, with 56 zeros on each side.
  EXPECT_EQ(w[55], 0.0f);
  EXPECT_EQ(w[56], 0.0f);         // w_0
  EXPECT_EQ(w[56 + 399], 0.0f);   // w_399
  EXPECT_GT(w[57], 0.0f);
  // This is exactly 129/256. A symmetric 400-point Hann window in full float precision gives about
  // 0.50197 and would fail here.
  EXPECT_EQ(w[56 + 100], 0.50390625f);
  EXPECT_EQ(w[56 + 200], 1.0f);
  EXPECT_EQ(w[456], 0.0f);

  const auto basis = mel_basis();
  std::vector<int> nonzero_row0;
  for (int k = 0; k < 257; ++k) {
    if (basis[k] != 0.0f) nonzero_row0.push_back(k);
  }
  // The first triangle spans 0 to about 46.8 Hz and bins are 31.25 Hz apart, so only bin 1 lies
  // inside it.
  EXPECT_EQ(nonzero_row0, std::vector<int>{1});
  int last = -1;
  for (int k = 0; k < 257; ++k) {
    if (basis[127 * 257 + k] != 0.0f) last = k;
  }
  // Bin 256 is at 8000 Hz, the last triangle's upper edge, where its weight has fallen to zero.
  EXPECT_EQ(last, 255);
}

// A sample only reaches the frames whose window covers it.
TEST(SortformerFeatures, FramesSeeOnlyTheirWindow) {
  const auto basis = mel_basis();
  std::vector<float> x(1600, 0.0f);
  x[800] = 1.0f;  // padded position 1056: frames 4 to 6 see it (t·160 + 57 ≤ 1056 ≤ t·160 + 454)
  // Pre-emphasis also puts -0.97 at padded position 1057, which the same three frames cover.
  const auto got = mel_features(basis, x);
  ASSERT_TRUE(got);
  for (std::size_t t = 0; t < got->d1; ++t) {
    const bool sees = t >= 4 && t <= 6;
    EXPECT_EQ(got->row(t)[64] > -16.0f, sees) << t;
  }
}

}  // namespace
