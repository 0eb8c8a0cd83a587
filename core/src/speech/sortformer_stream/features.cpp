/*
 * Turns 16 kHz samples into the log-mel frames the model reads. mel_features cuts the
 * pre-emphasised audio into overlapping windowed frames, takes the power spectrum of each and
 * weighs it with the filter bank from mel_basis, which the caller passes in so that it need not be
 * rebuilt per call. The FFT comes from a shared library opened at run time on first use; a failure
 * to open it reaches the caller as an audio error.
 */
#include "speech/sortformer_stream/features.hpp"

#include <kissfft/kiss_fftr.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/lasting.hpp"
#include "platform/shared_library.hpp"

#ifndef QUORVEL_KISSFFT_FLOAT_SONAME
#error "the build names the FFT library's SONAME"
#endif

namespace core::speech::sortformer_stream {

namespace {

namespace so = platform::shared_library;

struct Fft {
  decltype(&::kiss_fftr_alloc) kiss_fftr_alloc = nullptr;
  decltype(&::kiss_fftr) kiss_fftr = nullptr;
};

void fill_fft(const so::Binder& bind, Fft& f) {
  bind(f.kiss_fftr_alloc, "kiss_fftr_alloc");
  bind(f.kiss_fftr, "kiss_fftr");
}

using LoadedFft = std::expected<so::Bound<Fft>, so::LoadError>;

// Opened by the first spectrum and kept: plans of every thread come from it.
const LoadedFft& fft() {
  // A failed opening is kept too: later calls return the same error without trying again.
  static platform::Lasting<const LoadedFft> once(so::open_table<Fft>({{QUORVEL_KISSFFT_FLOAT_SONAME, fill_fft}}));
  return *once;
}

constexpr double HIGHEST_MEL = 45.245640471924965;  // mel of 8,000 Hz
constexpr double MEL_BREAK = 14.999999999999998;     // mel of 1,000 Hz
constexpr double HZ_PER_MEL = 66.66666666666667;     // 200 / 3 below the break
constexpr double LOG_STEP = 0.06875177742094912;     // ln(6.4) / 27
constexpr float LOG_GUARD = 5.9604645e-08f;          // 2^-24

// Linear below 1,000 Hz, exponential above: the top value gives 1000 · exp(30.2456 · 0.06875) =
// 8,000 Hz.
double mel_to_hz(double m) { return m < MEL_BREAK ? m * HZ_PER_MEL : 1000.0 * std::exp((m - MEL_BREAK) * LOG_STEP); }

// Rounds to bfloat16 precision (nearest, ties to even), kept as a float.
float to_bfloat16(float v) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  // The carry out of the lower 16 bits does the rounding. At a tie, 0x8000 below, an even upper
  // half gets 0x7FFF and stays, while an odd one gets 0x8000 and goes up by one.
  bits += 0x7FFFu + ((bits >> 16) & 1u);
  return std::bit_cast<float>(bits & 0xFFFF0000u);
}

struct PlanFree {
  // The library's own free (a macro for the C library's, which allocated the plan).
  void operator()(kiss_fftr_cfg p) const { kiss_fftr_free(p); }
};

}  // namespace

std::vector<float> mel_basis() {
  std::array<double, FFT_BINS> freq{};
  for (std::size_t k = 0; k < FFT_BINS - 1; ++k) freq[k] = static_cast<double>(k) * 16000.0 / 512.0;
  freq[FFT_BINS - 1] = 8000.0;
  std::array<double, MEL_BINS + 2> f{};
  for (std::size_t i = 0; i < f.size(); ++i) {
    // 130 points evenly spaced in mel; filter i rises from point i to i + 1 and falls to i + 2, so
    // neighbours overlap.
    f[i] = mel_to_hz(0.0 + static_cast<double>(i) * (HIGHEST_MEL - 0.0) / static_cast<double>(MEL_BINS + 1));
  }
  std::vector<float> basis(MEL_BINS * FFT_BINS);
  for (std::size_t i = 0; i < MEL_BINS; ++i) {
    const double lower = f[i + 1] - f[i];
    const double upper = f[i + 2] - f[i + 1];
    const float norm = static_cast<float>(2.0 / (f[i + 2] - f[i]));
    for (std::size_t k = 0; k < FFT_BINS; ++k) {
      // The lower of the two slopes, zero outside the triangle. Filter 0 spans 0 to 46.8 Hz with
      // its peak at 23.4, so bin 1 at 31.25 Hz gets w = 0.66, times a norm of 0.043.
      const double w = std::max(0.0, std::min((freq[k] - f[i]) / lower, (f[i + 2] - freq[k]) / upper));
      basis[i * FFT_BINS + k] = static_cast<float>(w) * norm;
    }
  }
  return basis;
}

std::array<float, FFT_SIZE> window() {
  std::array<float, FFT_SIZE> w{};
  constexpr std::size_t offset = (FFT_SIZE - WINDOW_LEN) / 2;
  for (std::size_t j = 0; j < WINDOW_LEN; ++j) {
    // Dividing by 399 makes both ends zero; the 400 values sit at 56 to 455.
    const double v = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(j) / static_cast<double>(WINDOW_LEN - 1));
    w[offset + j] = to_bfloat16(static_cast<float>(v));
  }
  return w;
}

std::expected<Array3, Error> mel_features(std::span<const float> basis, std::span<const float> samples) {
  const std::size_t n = samples.size();
  // Frame t starts at t · 160 in the padded audio, which centres it on sample t · 160. 1600
  // samples give 11 frames, the last from 1600 to 2112, exactly the padded length. No samples
  // still give one frame.
  const std::size_t frames = n / HOP + 1;
  const auto win = window();
  const LoadedFft& library = fft();
  if (!library) return std::unexpected(Error::audio("FFT failed: " + library.error().message()));
  const Fft& f = library->table;
  // A plan holds scratch space that the transform writes to, so each call makes its own.
  std::unique_ptr<kiss_fftr_state, PlanFree> plan(f.kiss_fftr_alloc(static_cast<int>(FFT_SIZE), 0, nullptr, nullptr));
  if (!plan) return std::unexpected(Error::audio("FFT failed: no real FFT plan of size 512"));

  // Pre-emphasised and padded by half an FFT on both sides.
  constexpr std::size_t pad = FFT_SIZE / 2;
  std::vector<float> padded(n + 2 * pad, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    // The first sample has no predecessor and stays as it is.
    padded[pad + i] = i == 0 ? samples[0] : samples[i] + (-0.97f * samples[i - 1]);
  }

  std::vector<float> power(FFT_BINS * frames);
  std::array<float, FFT_SIZE> frame{};
  std::array<kiss_fft_cpx, FFT_BINS> spectrum{};
  for (std::size_t t = 0; t < frames; ++t) {
    const float* start = padded.data() + t * HOP;
    for (std::size_t j = 0; j < FFT_SIZE; ++j) frame[j] = start[j] * win[j];
    f.kiss_fftr(plan.get(), frame.data(), spectrum.data());
    float* out = power.data() + t * FFT_BINS;
    for (std::size_t k = 0; k < FFT_BINS; ++k) out[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
  }

  // Each triangular filter covers a few neighbouring bins: only those are summed
  // (the dense product spent most of the diarizer's feeding time on zeros).
  std::array<std::pair<std::size_t, std::size_t>, MEL_BINS> covered{};
  for (std::size_t m = 0; m < MEL_BINS; ++m) {
    const float* row = basis.data() + m * FFT_BINS;
    // A filter of zeros only ends with lo = hi = 257 and sums nothing.
    std::size_t lo = 0, hi = FFT_BINS;
    while (lo < FFT_BINS && row[lo] == 0.0f) ++lo;
    while (hi > lo && row[hi - 1] == 0.0f) --hi;
    covered[m] = {lo, hi};
  }
  // Time-major, as the model wants: frame t's 128 values lie together.
  Array3 out{1, frames, MEL_BINS, std::vector<float>(frames * MEL_BINS)};
  for (std::size_t t = 0; t < frames; ++t) {
    const float* spectrum_t = power.data() + t * FFT_BINS;
    float* mel_t = out.values.data() + t * MEL_BINS;
    for (std::size_t m = 0; m < MEL_BINS; ++m) {
      const float* row = basis.data() + m * FFT_BINS;
      float sum = 0.0f;
      for (std::size_t k = covered[m].first; k < covered[m].second; ++k) sum += row[k] * spectrum_t[k];
      mel_t[m] = sum;
    }
  }
  // Without the guard digital silence would give minus infinity; with it the floor is ln 2^-24,
  // about -16.6.
  for (float& v : out.values) v = std::log(v + LOG_GUARD);
  return out;
}

}  // namespace core::speech::sortformer_stream
