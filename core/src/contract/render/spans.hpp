#pragma once
// Whether time spans cover most of a range: how the echo rules tell a
// microphone line that the far end's audio mostly overlaps.
#include <span>
#include <utility>

namespace core::contract::render {

// Start and end, in seconds.
using Span = std::pair<double, double>;

// True when the parts of `spans` inside [t0, t1], merged where they overlap,
// cover at least half of t1 - t0. A range of no length is covered when some
// span overlaps it strictly. No spans never cover anything.
bool mostly_within(std::span<const Span> spans, double t0, double t1);

}  // namespace core::contract::render
