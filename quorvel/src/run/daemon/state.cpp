/*
 * Helpers the recorder's main loop calls between and during turns: they word capture errors for
 * the run log and open, find and seal the tracks' segments. A segment begins at the position the
 * chain has fed for its track and stays in open_segments until it is sealed. Each seal that
 * returns true adds one to lost_segments.
 */
#include "run/daemon/state.hpp"

#include <algorithm>
#include <variant>

#include "meeting/state_edits.hpp"

namespace quorvel::daemon {

using core::capture::CaptureError;
using core::log::Fields;
using core::log::Value;

Fields capture_fields(const CaptureError& err) {
  // Stays the word for whatever is neither of the two alternatives tested below.
  std::string_view word = "os_refused";
  if (std::holds_alternative<CaptureError::Denied>(err.value())) word = "denied";
  if (std::holds_alternative<CaptureError::NoAnswer>(err.value())) word = "no_answer";
  Fields f{{"error", Value::code(word)}};
  for (auto& field : err.cause().fields()) f.push_back(std::move(field));
  return f;
}

bool Loop::holds(Track t) const { return std::find(tracks.begin(), tracks.end(), t) != tracks.end(); }

double Loop::at_s() const { return run::at_s(start_wall, clock.now()); }

void Loop::event(std::string_view name, const Fields& fields) const {
  if (run_log) run_log->event(clock, name, fields);
}

run::segments::Book Loop::book() { return {segments, start_wall, segment_length_s, clock, run_log}; }

run::segments::Open* Loop::open_of(Track t) {
  for (auto& o : open_segments)
    if (o.track == t) return &o;
  return nullptr;
}

void Loop::begin_segment(Track t) {
  if (open_of(t)) return;
  open_segments.push_back(run::segments::begin(segments, t, chain.fed(t)));
}

void Loop::seal_segment(Track t) {
  auto it = std::find_if(open_segments.begin(), open_segments.end(), [&](const auto& o) { return o.track == t; });
  if (it == open_segments.end()) return;
  auto open = std::move(*it);
  // The entry was moved out first, since erasing it here would destroy what the seal still needs.
  open_segments.erase(it);
  if (run::segments::seal(open, book())) ++lost_segments;
}

void Loop::seal_all() {
  auto all = std::move(open_segments);
  open_segments.clear();
  for (auto& open : all)
    if (run::segments::seal(open, book())) ++lost_segments;
}

}  // namespace quorvel::daemon
