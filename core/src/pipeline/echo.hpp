#pragma once
// The spans in which the system track recently held speech, to tell which
// microphone utterances may only be the far end heard again through the room.
#include <deque>
#include <optional>
#include <utility>

#include "pipeline/segmenter.hpp"

namespace core::pipeline::echo {

// Start and end in seconds on the tracks' shared time line.
using Span = std::pair<double, double>;

// Closed spans older than this before the newest are forgotten.
inline constexpr double KEPT_S = 60.0;

class Spans {
 public:
  // After the system track's segmenter accepted a block: its running speech.
  void follow(const segmenter::Segmenter& system);
  // A system utterance.
  void push(double t0, double t1);
  // The span lies mostly within system speech.
  bool echoes(double t0, double t1) const;
  void close_open() { open_.reset(); }

  const std::optional<Span>& open() const { return open_; }
  const std::deque<Span>& closed() const { return closed_; }

 private:
  std::optional<Span> open_;
  std::deque<Span> closed_;
};

}  // namespace core::pipeline::echo
