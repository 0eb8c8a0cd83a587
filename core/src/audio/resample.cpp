/*
 * Converts a sample stream to 16 kHz by evaluating one long low-pass filter only at the output
 * instants. The constructor splits that filter into `up_` phases; push adds input to `history_`,
 * and produce emits outputs for as long as the newest input each one needs has arrived. `base_` is
 * the stream position of the first sample in `history_` and `produced_` counts outputs, so results
 * do not depend on how the input was cut into pieces.
 */
#include "audio/resample.hpp"

#include <cmath>
#include <numbers>
#include <numeric>

namespace core::audio::resample {

namespace {

constexpr std::uint64_t target_rate = 16'000;
constexpr std::uint64_t half_taps = 96;  // taps on each side of the centre, per phase
constexpr double kaiser_beta = 9.0;

// Sums ((z/2)^k / k!)^2, the power series of the Bessel function I0, until a term no longer
// matters to the sum.
double bessel_i0(double z) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k <= 49; ++k) {
    term *= (z / 2.0) / k;
    const double sq = term * term;
    sum += sq;
    if (sq < 1e-17 * sum) break;
  }
  return sum;
}

double sinc(double x) {
  if (std::abs(x) < 1e-12) return 1.0;
  return std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
}

}  // namespace

Resampler::Resampler(std::uint32_t rate) {
  if (rate == 0 || rate == target_rate) return;
  const std::uint64_t g = std::gcd<std::uint64_t>(rate, target_rate);
  // 44,100 Hz gives g = 100, up 160 and down 441; 48,000 Hz gives 1 and 3.
  up_ = target_rate / g;
  down_ = rate / g;
  // Starting at the filter's centre cancels its delay: for output 0 the centre tap falls on input
  // sample 0.
  start_ = half_taps * up_;

  const std::uint64_t n = 2 * half_taps * up_ + 1;
  const double centre = static_cast<double>(half_taps * up_);
  const double fc = std::min<double>(rate, target_rate) * 0.95 * 0.5 / (static_cast<double>(rate) * static_cast<double>(up_));
  const double i0_beta = bessel_i0(kaiser_beta);
  std::vector<double> h(n);
  double sum = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const double t = 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) - 1.0;
    const double w = bessel_i0(kaiser_beta * std::sqrt(std::max(0.0, 1.0 - t * t))) / i0_beta;
    h[i] = 2.0 * fc * sinc(2.0 * fc * (static_cast<double>(i) - centre)) * w;
    sum += h[i];
  }
  // Each output meets only one tap in `up_`, so the taps sum to `up_` to keep the level unchanged.
  const double scale = static_cast<double>(up_) / sum;
  phases_.resize(up_);
  for (std::uint64_t p = 0; p < up_; ++p) {
    auto& phase = phases_[p];
    phase.reserve(n / up_ + 1);
    for (std::uint64_t i = p; i < n; i += up_) phase.push_back(static_cast<float>(h[i] * scale));
  }
}

void Resampler::produce(std::vector<float>& out) {
  const std::uint64_t end = base_ + history_.size();
  for (;;) {
    // At 44,100 Hz output 1 has f = 15,360 + 441 = 15,801, so its newest input is sample 98 and it
    // uses phase 121.
    const std::uint64_t f = start_ + produced_ * down_;
    const std::uint64_t g = f / up_;
    if (g >= end) break;
    const auto& taps = phases_[f % up_];
    // Input before the stream began counts as silence.
    const std::uint64_t reach = std::min<std::uint64_t>(taps.size(), g - base_ + 1);
    const float* x = history_.data() + (g - base_);
    float y = 0.0f;
    for (std::uint64_t k = 0; k < reach; ++k) y += taps[k] * *(x - k);
    out.push_back(y);
    ++produced_;
  }
}

void Resampler::push(std::span<const float> input, std::vector<float>& out) {
  if (pass_through()) {
    out.insert(out.end(), input.begin(), input.end());
    return;
  }
  history_.insert(history_.end(), input.begin(), input.end());
  produce(out);
  // Keep exactly the samples the next output reaches back to.
  const std::uint64_t next = (start_ + produced_ * down_) / up_;
  const std::uint64_t keep_from = next > 2 * half_taps ? next - 2 * half_taps : 0;
  if (base_ < keep_from) {
    const std::uint64_t drop = std::min<std::uint64_t>(keep_from - base_, history_.size());
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
    base_ += drop;
  }
}

void Resampler::flush(std::vector<float>& out) {
  if (pass_through()) return;
  // Zeros stand in for the look-ahead that outputs near the end still need.
  history_.insert(history_.end(), 2 * half_taps + 2, 0.0f);
  produce(out);
  history_.clear();
}

void downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels, std::vector<float>& out) {
  out.clear();
  if (channels <= 1) {
    out.assign(interleaved.begin(), interleaved.end());
    return;
  }
  // An incomplete last frame is dropped: 7 samples of 2 channels make 3 frames.
  const std::size_t frames = interleaved.size() / channels;
  out.reserve(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    out.push_back(sum / static_cast<float>(channels));
  }
}

}  // namespace core::audio::resample
