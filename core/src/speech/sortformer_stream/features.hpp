#pragma once
// The diarizer model's input: 128 log-mel values per 10 ms of 16 kHz audio,
// made exactly as the model was trained (Slaney filter bank with area
// normalisation, pre-emphasis, centred Hann-windowed power spectrum, natural
// logarithm, no normalisation, no dither).
#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "speech/sortformer_stream/array.hpp"
#include "speech/sortformer_stream/error.hpp"

namespace core::speech::sortformer_stream {

inline constexpr std::size_t MEL_BINS = 128;
inline constexpr std::size_t FFT_SIZE = 512;
inline constexpr std::size_t FFT_BINS = FFT_SIZE / 2 + 1;
inline constexpr std::size_t HOP = 160;
inline constexpr std::size_t WINDOW_LEN = 400;

// The filter bank, (128, 257) row-major: row i is filter i, column k FFT bin k.
std::vector<float> mel_basis();

// The 400-sample symmetric Hann window at bfloat16 precision, centred in 512.
std::array<float, FFT_SIZE> window();

// (1, floor(n / 160) + 1, 128) features of n samples with the given filter
// bank; an audio processing error when the FFT cannot be set up.
[[nodiscard]] std::expected<Array3, Error> mel_features(std::span<const float> basis, std::span<const float> samples);

}  // namespace core::speech::sortformer_stream
