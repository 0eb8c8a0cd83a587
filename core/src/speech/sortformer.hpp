#pragma once
// The speaker diarizer: a track's 16 kHz samples in, for every 10 ms the
// probability that each of 8 speaker slots is talking out. A slot stands for
// the same voice throughout one stream (until the next flush).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "speech/error.hpp"
#include "speech/sortformer_stream.hpp"

namespace core::speech::sortformer {

inline constexpr std::size_t SLOTS = 8;
// Row k of a stream covers samples 160·k to 160·k + 159.
using Row = std::array<float, SLOTS>;

// The streaming configuration the diarizer always runs with, whatever the
// model's metadata says.
inline constexpr sortformer_stream::StreamingConfig STREAMING{
    .chunk_len = 340, .right_context = 40, .fifo_len = 40, .spkcache_update_period = 300, .spkcache_len = 264};

class Sortformer {
 public:
  // `threads` runs the model (0 counts as 1).
  [[nodiscard]]
  static std::expected<Sortformer, SpeechError> create(const std::filesystem::path& model, std::uint32_t threads);

  // The rows of every chunk the samples completed; none while too little
  // audio is buffered. On failure the rows of this call are dropped and the
  // failed chunk's audio stays buffered for the next call.
  [[nodiscard]] std::expected<std::vector<Row>, SpeechError> feed(std::span<const float> samples);
  // The rows of the audio still buffered; the diarizer then serves a new
  // stream, whether the flush succeeded or not.
  [[nodiscard]] std::expected<std::vector<Row>, SpeechError> flush();

  const sortformer_stream::SortformerStream& stream() const { return stream_; }

 private:
  explicit Sortformer(sortformer_stream::SortformerStream stream) : stream_(std::move(stream)) {}
  sortformer_stream::SortformerStream stream_;
};

// The diarizer's failure for a stream error.
SpeechError failed(const sortformer_stream::Error& error);

}  // namespace core::speech::sortformer
