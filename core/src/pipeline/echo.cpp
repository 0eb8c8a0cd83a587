/*
 * Keeps the system track's finished speech spans and the one still running, and tests microphone
 * utterances against both.
 */
#include "pipeline/echo.hpp"

#include <algorithm>
#include <vector>

#include "contract/render/spans.hpp"

namespace core::pipeline::echo {

void Spans::follow(const segmenter::Segmenter& system) {
  if (const auto since = system.speech_since()) {
    const double now = static_cast<double>(system.total_in()) / segmenter::RATE;
    // The end is never put before the start, even if speech is dated later than the audio taken
    // in.
    open_ = Span{*since, std::max(now, *since)};
  } else {
    open_.reset();
  }
}

void Spans::push(double t0, double t1) {
  // A span ending at 10 s is dropped once one ending after 70 s arrives.
  closed_.emplace_back(t0, t1);
  while (!closed_.empty() && t1 - closed_.front().second > KEPT_S) closed_.pop_front();
}

bool Spans::echoes(double t0, double t1) const {
  std::vector<contract::render::Span> all(closed_.begin(), closed_.end());
  if (open_) all.push_back(*open_);
  return contract::render::mostly_within(all, t0, t1);
}

}  // namespace core::pipeline::echo
