#pragma once
// Hearing a finished recording again: the speaker turns of a track and the
// stretches of it to give the offline recogniser, both from the diarizer's
// frame probabilities (8 floats, one per speaker slot, per 10 ms frame), and
// the microphone track echo-cancelled against the system track and
// level-followed the way the live pipeline prepares it, read front to back.
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "audio/aec.hpp"
#include "audio/track.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/speakers.hpp"
#include "pipeline/segmenter.hpp"

namespace core::pipeline::rehear {

using Track = contract::session::Track;

inline constexpr std::size_t SLOTS = 8;
inline constexpr double FRAME_S = 0.01;
// The longest piece handed to the recogniser, in seconds.
inline constexpr double MOST_PIECE_S = 25.0;

// A stretch [first, end) of a track in 16 kHz samples.
struct Piece {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  bool operator==(const Piece&) const = default;
};

// Each slot's talk, pauses of up to a second bridged, as diarization
// segments ordered by start; turns of different slots may overlap.
std::vector<contract::session::DiarizationSegment> turns(std::span<const float> frames, Track track);

// The speech of every slot merged, cut at the longest pauses into pieces of
// at most 25 s (a longer stretch without a pause into equal parts), widened
// by up to 0.2 s on each side; in time order, never overlapping, within the
// track's `total` samples.
std::vector<Piece> pieces(std::span<const float> frames, std::uint64_t total);

// The stretches in which nobody speaks for longer than a turn bridges (1 s),
// between the first speech and the last, in time order.
std::vector<Piece> quiet(std::span<const float> frames);

// The part of `span` in which `slot` speaks, to the 10 ms frame: from its
// first active frame there to the end of its last. When the slot is silent
// throughout, the same for any slot; when nobody speaks there, `span` itself.
Piece speech_in(std::span<const float> frames, std::size_t slot, Piece span);

// The microphone track cleaned for recognition.
class Cleaned {
 public:
  using Output = contract::session::Output;

  // Over the two recorded tracks and the meeting's output-device changes
  // (microphone position, kind). Without a canceller the raw microphone is
  // only level-followed.
  Cleaned(const audio::track::Samples& mic, const audio::track::Samples& system,
          std::span<const std::pair<std::uint64_t, Output>> outputs,
          std::unique_ptr<audio::aec::Canceller> canceller = audio::aec::Canceller::make());

  // The cleaned samples of [from, to), valid until the next call. Reads move
  // forward: the result starts at the later of `from` and the oldest sample
  // still held, and ends at the microphone's end at most.
  std::span<const float> cancel_echo(std::uint64_t from, std::uint64_t to);

  // Whether a canceller works behind the reader at all.
  bool cancelling() const { return canceller_ != nullptr; }
  // Where the samples passed on switched between cancelled and as recorded:
  // (microphone position, as recorded), in order.
  std::vector<std::pair<std::uint64_t, bool>> modes() const;
  // How far the reader has read.
  std::uint64_t produced() const { return produced_; }

 private:
  void advance();

  std::unique_ptr<audio::aec::Canceller> canceller_;
  std::deque<float> ready_;
  std::vector<float> scratch_;
  const audio::track::Samples* mic_;
  const audio::track::Samples* system_;
  std::uint64_t mic_len_ = 0;
  std::uint64_t system_len_ = 0;
  std::uint64_t mic_pushed_ = 0;
  std::uint64_t system_pushed_ = 0;
  bool done_ = false;
  std::vector<float> window_;
  std::uint64_t window_start_ = 0;
  std::vector<float> block_;
  segmenter::Level level_;
  std::uint64_t produced_ = 0;
};

}  // namespace core::pipeline::rehear
