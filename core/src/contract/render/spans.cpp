#include "contract/render/spans.hpp"

#include <algorithm>
#include <vector>

namespace core::contract::render {

bool mostly_within(std::span<const Span> spans, double t0, double t1) {
  const double length = t1 - t0;
  if (!(length > 0)) {
    return std::any_of(spans.begin(), spans.end(), [&](const Span& s) { return s.first < t1 && s.second > t0; });
  }
  std::vector<Span> pieces;
  pieces.reserve(spans.size());
  for (const auto& [start, end] : spans) {
    // A bound that is not a number gives way to the range's own bound.
    const double s = start > t0 ? start : t0;
    const double e = end < t1 ? end : t1;
    if (e > s) pieces.emplace_back(s, e);
  }
  std::sort(pieces.begin(), pieces.end());
  double covered = 0;
  double run_start = 0, run_end = 0;
  bool open = false;
  for (const auto& [s, e] : pieces) {
    if (open && s <= run_end) {
      run_end = std::max(run_end, e);
      continue;
    }
    if (open) covered += run_end - run_start;
    run_start = s;
    run_end = e;
    open = true;
  }
  if (open) covered += run_end - run_start;
  return covered >= length / 2;
}

}  // namespace core::contract::render
