/*
 * Passes on the share of samples heard, held to at most 1; a total of 0 is not divided by.
 */
#include "pipeline/heard_so_far.hpp"

#include <algorithm>

namespace core::pipeline::finalize {

void HeardSoFar::tell() const {
  if (!progress_ || total_ == 0) return;
  const std::uint64_t done = std::min(done_.load(std::memory_order_relaxed), total_);
  progress_->step(Detail::recognising, static_cast<double>(done) / static_cast<double>(total_));
}

}  // namespace core::pipeline::finalize
