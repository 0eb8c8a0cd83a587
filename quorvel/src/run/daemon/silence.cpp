/*
 * Declares a track silent when no sound came from it for `silent_after`, and withdraws that once
 * it is heard. Both functions share the flags of each watch: `heard` bars a later declaration,
 * `declared` marks one in force.
 */
#include "run/daemon/silence.hpp"

#include <algorithm>
#include <cmath>

#include "meeting/state_edits.hpp"

namespace quorvel::daemon {

using core::contract::session::Track;
using core::log::Value;

namespace {

// Below this a block is the noise of an idle source, not sound.
constexpr float heard_above = 0.0001f;

float peak(const std::vector<float>& samples) {
  float p = 0.0f;
  for (float s : samples) p = std::max(p, std::fabs(s));
  return p;
}

void tell(const Told& told, std::string_view name, Track track) {
  if (told.run_log) told.run_log->event(told.clock, name, {{"track", Value::code(core::contract::session::word(track))}});
}

}  // namespace

void declare_silent(Watches& watches, const std::vector<Track>& tracks, core::clock::Instant now, const Told& told) {
  for (Track t : tracks) {
    auto& w = watches[t];
    // A track switched off or paused is not expected to sound, so its time is not judged.
    if (w.not_expected || w.heard || w.declared || now - w.since < silent_after) continue;
    w.declared = true;
    (void)run::update_state_add_silent_track(told.session, t);
    tell(told, "silent_track", t);
  }
}

void hear(Watches& watches, Track track, const std::vector<float>& samples, const Told& told) {
  auto& watch = watches[track];
  if (watch.heard || samples.empty() || !(peak(samples) > heard_above)) return;
  watch.heard = true;
  if (!watch.declared) return;
  watch.declared = false;
  std::vector<Track> still;
  // `declared` was cleared above, so the list rebuilt from the watches holds the other silent
  // tracks without this one.
  for (const auto& [t, w] : watches)
    if (w.declared) still.push_back(t);
  (void)run::update_state_silent_tracks(told.session, still);
  tell(told, "silent_track_withdrawn", track);
}

}  // namespace quorvel::daemon
