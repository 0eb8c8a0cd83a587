#include "contract/render/spans.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace core::contract::render {

namespace {

// The covered length of pieces sorted by start, merged where they overlap.
double merged_length(std::span<const Span> pieces) {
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
  return covered;
}

bool overlaps(const Span& s, double t0, double t1) { return s.first < t1 && t0 < s.second; }

// At most this many spans are looked at in turn before the tree is asked.
constexpr std::size_t kScanned = 32;

}  // namespace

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
  return merged_length(pieces) >= length / 2;
}

SpanIndex::SpanIndex(std::vector<Span> spans) : spans_(std::move(spans)) {
  for (const auto& [s, e] : spans_)
    if (!std::isfinite(s) || !std::isfinite(e)) finite_ = false;
  if (!finite_ || spans_.empty()) return;
  order_.resize(spans_.size());
  std::iota(order_.begin(), order_.end(), std::size_t{0});
  std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
    if (spans_[a].first != spans_[b].first) return spans_[a].first < spans_[b].first;
    return a < b;
  });
  starts_.reserve(order_.size());
  for (auto i : order_) starts_.push_back(spans_[i].first);
  for (const auto& [s, e] : spans_) longest_ = std::max(longest_, e - s);
}

void SpanIndex::build() const {
  if (!max_end_.empty()) return;
  max_end_.assign(4 * order_.size(), -std::numeric_limits<double>::infinity());
  // Bottom-up over an implicit tree: node 1 covers [0, n).
  auto fill = [&](auto& self, std::size_t node, std::size_t lo, std::size_t hi) -> double {
    if (hi - lo == 1) return max_end_[node] = spans_[order_[lo]].second;
    const std::size_t mid = lo + (hi - lo) / 2;
    return max_end_[node] = std::max(self(self, 2 * node, lo, mid), self(self, 2 * node + 1, mid, hi));
  };
  fill(fill, 1, 0, order_.size());
}

void SpanIndex::collect(std::size_t node, std::size_t lo, std::size_t hi, std::size_t below, double t0,
                        std::vector<std::size_t>& out) const {
  // Only nodes among the first `below` (the spans starting before t1) with an end after t0.
  if (lo >= below || !(max_end_[node] > t0)) return;
  if (hi - lo == 1) {
    out.push_back(order_[lo]);
    return;
  }
  const std::size_t mid = lo + (hi - lo) / 2;
  collect(2 * node, lo, mid, below, t0, out);
  collect(2 * node + 1, mid, hi, below, t0, out);
}

std::vector<std::size_t> SpanIndex::overlapping(double t0, double t1) const {
  std::vector<std::size_t> out;
  if (!finite_ || !std::isfinite(t0) || !std::isfinite(t1)) {
    // Comparisons with a NaN follow no order: the plain pass keeps them exact.
    for (std::size_t i = 0; i < spans_.size(); ++i)
      if (overlaps(spans_[i], t0, t1)) out.push_back(i);
    return out;
  }
  if (spans_.empty()) return out;
  const std::size_t below = static_cast<std::size_t>(std::lower_bound(starts_.begin(), starts_.end(), t1) - starts_.begin());
  // A span that starts a whole longest span (and a second more) before t0 has
  // ended by then: the few that start after that are looked at in turn, and
  // only a stretch of many, as long spans make it, is left to the tree.
  const double earliest = t0 - longest_ - 1.0 - std::abs(t0) * 1e-9;
  const std::size_t from = static_cast<std::size_t>(
      std::lower_bound(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(below), earliest) -
      starts_.begin());
  if (below - from <= kScanned) {
    for (std::size_t i = from; i < below; ++i)
      if (t0 < spans_[order_[i]].second) out.push_back(order_[i]);
  } else {
    build();
    collect(1, 0, order_.size(), below, t0, out);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool SpanIndex::mostly_within(double t0, double t1) const { return mostly_within(t0, t1, overlapping(t0, t1)); }

bool SpanIndex::mostly_within(double t0, double t1, std::span<const std::size_t> overlaps) const {
  if (!finite_ || !std::isfinite(t0) || !std::isfinite(t1)) return render::mostly_within(spans_, t0, t1);
  const double length = t1 - t0;
  if (!(length > 0)) return !overlaps.empty();
  // Only the overlapping spans have a part inside the range; clipped, in order of start.
  std::vector<Span> pieces;
  pieces.reserve(overlaps.size());
  for (auto i : overlaps) {
    const double s = std::max(spans_[i].first, t0);
    const double e = std::min(spans_[i].second, t1);
    if (e > s) pieces.emplace_back(s, e);
  }
  std::sort(pieces.begin(), pieces.end());
  return merged_length(pieces) >= length / 2;
}

}  // namespace core::contract::render
