#pragma once
// Cuts one track's audio into utterances: a level follower raises quiet
// speech towards a fixed loudness, the voice detector finds the speech in the
// levelled audio, and runs of speech are bounded to 29.5 s while they last
// and to 30 s pieces when delivered. Every utterance keeps the levelled audio
// (for recognition) and the untouched samples of the same span (for the
// speaker embedding).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "contract/session/enums.hpp"
#include "speech/error.hpp"
#include "speech/vad.hpp"

namespace core::pipeline::segmenter {

using contract::session::Track;

inline constexpr std::uint64_t RATE = 16000;
// Speech running without a pause is cut at this length.
inline constexpr std::uint64_t FORCED_CUT = 472000;
// Delivered segments longer than this are split into equal pieces.
inline constexpr std::size_t LONGEST = 480000;

struct Utterance {
  std::vector<float> audio;  // levelled, as the detector saw it
  std::vector<float> raw;    // the input of the same span; 0 where no longer held
  double t0 = 0.0;           // seconds from the start of the track, two decimals
  double t1 = 0.0;
  std::uint64_t start = 0;   // offset of the first sample
  Track track = Track::mic;
};

// Follows the noise floor and the speech level in 20 ms blocks and gives the
// gain that brings speech towards a fixed loudness. It only ever amplifies.
class Level {
 public:
  // The gains for the first and the last sample of `x`.
  std::pair<float, float> push(std::span<const float> x);
  float gain() const { return gain_; }
  float speech_level() const { return speech_level_; }
  std::uint32_t speech_blocks() const { return speech_blocks_; }

 private:
  double block_sum_ = 0.0;
  std::uint64_t block_count_ = 0;
  float current_min_ = 3.40282347e+38f;
  float floor_ = 3.40282347e+38f;
  std::uint32_t run_ = 0;
  float speech_level_ = 0.0f;
  std::uint32_t speech_blocks_ = 0;
  float gain_ = 1.0f;
};

class Segmenter {
 public:
  [[nodiscard]]
  static std::expected<Segmenter, speech::SpeechError> create(Track track, const std::filesystem::path& vad_model,
                                                              const speech::VadSettings& settings);

  // The utterances this block completed, in the order they were cut.
  std::vector<Utterance> accept(std::span<const float> x);
  // Pads the last partial window, flushes the detector and gives the rest.
  std::vector<Utterance> finish();

  // Seconds (two decimals) where speech not yet cut began; none outside speech.
  std::optional<double> speech_since() const { return speech_since_; }
  std::uint64_t total_in() const { return total_in_; }
  // The levelled copy of the last accepted block.
  std::span<const float> last_block() const { return last_block_; }
  Track track() const { return track_; }

 private:
  Segmenter(Track track, speech::vad::Vad vad, std::size_t window, std::uint64_t lead);
  void collect(std::vector<Utterance>& out);
  Utterance make(std::uint64_t at, std::span<const float> samples) const;
  void trim();

  std::optional<double> speech_since_;
  std::optional<std::uint64_t> speech_start_;
  std::vector<float> staging_;
  std::vector<float> last_block_;
  std::vector<float> raw_history_;
  std::vector<float> gained_history_;
  speech::vad::Vad vad_;
  Level level_;
  std::size_t window_;
  std::uint64_t total_in_ = 0;
  std::uint64_t history_offset_ = 0;
  std::uint64_t fed_ = 0;
  std::uint64_t last_end_ = 0;
  std::uint64_t cut_upto_ = 0;
  std::uint64_t lead_;
  Track track_;
};

// One utterance, or equal pieces of at most 30 s when it is longer.
std::vector<Utterance> split_long(Utterance u);

// Stable: by t0, then the microphone first, then by t1.
void merge_by_t0(std::vector<Utterance>& utterances);

}  // namespace core::pipeline::segmenter
