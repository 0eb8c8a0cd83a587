#pragma once
// Whether time spans cover most of a range: how the echo rules tell a
// microphone line that the far end's audio mostly overlaps.
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace core::contract::render {

// Start and end, in seconds.
using Span = std::pair<double, double>;

// True when the parts of `spans` inside [t0, t1], merged where they overlap,
// cover at least half of t1 - t0. A range of no length is covered when some
// span overlaps it strictly. No spans never cover anything.
bool mostly_within(std::span<const Span> spans, double t0, double t1);

// The spans of one track sorted once by start, so that each line of the other
// track finds the spans it overlaps in logarithmic time instead of a pass over
// all of them. Answers exactly as the plain scans over the spans in their
// given order do.
class SpanIndex {
 public:
  explicit SpanIndex(std::vector<Span> spans);

  // The positions (in the given order, ascending) of the spans with
  // start < t1 and t0 < end.
  std::vector<std::size_t> overlapping(double t0, double t1) const;
  // mostly_within over all the spans.
  bool mostly_within(double t0, double t1) const;
  // mostly_within, from the positions `overlapping(t0, t1)` gave.
  bool mostly_within(double t0, double t1, std::span<const std::size_t> overlaps) const;

  std::size_t size() const { return spans_.size(); }

 private:
  void collect(std::size_t node, std::size_t lo, std::size_t hi, std::size_t below, double t0,
               std::vector<std::size_t>& out) const;

  std::vector<Span> spans_;          // as given
  std::vector<std::size_t> order_;   // positions by start, then position
  std::vector<double> starts_;       // the starts in that order
  // The segment tree of the latest end under each node, made the first time
  // a range has too many spans before it to look at in turn (so an index is
  // one thread's).
  void build() const;
  mutable std::vector<double> max_end_;
  double longest_ = 0;               // the greatest length of a span
  bool finite_ = true;               // every bound is a finite number
};

}  // namespace core::contract::render
