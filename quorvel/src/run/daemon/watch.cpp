/*
 * Probes the permissions the recorder lacks and brings a granted track into the running meeting.
 * With no round under way, step waits out the interval and starts a detached thread; with one
 * under way, it polls the future and joins what was granted. The thread works on its own copies of
 * the probe and the track list and hands its answer back through a promise, so the loop's own
 * lists are changed only on the loop's turn.
 */
#include "run/daemon/watch.hpp"

#include <algorithm>
#include <thread>

#include "meeting/state_edits.hpp"
#include "run/daemon/state.hpp"

namespace quorvel::daemon {

using core::log::Value;

namespace {
constexpr auto round_every = std::chrono::seconds(5);
}

void PermissionWatch::step(Loop& loop) {
  const auto now = loop.steady.now();
  if (!watcher_) {
    // The first call only starts the count, so the first probe comes at least 5 s later.
    if (!last_start_) last_start_ = now;
    if (now - *last_start_ < round_every) return;
    last_start_ = now;
    auto probe = loop.options.probe;
    const auto tracks = loop.no_permission;
    std::promise<Answer> promise;
    watcher_ = promise.get_future();
    try {
      std::thread([promise = std::move(promise), probe, tracks]() mutable {
        Answer answer;
        for (Track t : tracks) answer.emplace_back(t, probe ? probe(which_of(t)) : Standing::cannot_check);
        promise.set_value(std::move(answer));
      }).detach();
    } catch (...) {
      // No thread: the round is tried again once 5 s have passed.
      watcher_.reset();
    }
    return;
  }
  // A wait of zero only asks whether the answer is there, so a slow probe does not hold up the
  // audio.
  if (watcher_->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  Answer answer;
  try {
    answer = watcher_->get();
  } catch (...) {
    watcher_.reset();
    return;
  }
  watcher_.reset();
  for (const auto& [track, standing] : answer) {
    if (standing != Standing::granted) continue;
    // The answer is for the list as it stood when the round began; a track that has left it since
    // must not be joined again.
    if (std::find(loop.no_permission.begin(), loop.no_permission.end(), track) == loop.no_permission.end()) continue;
    join(loop, track);
  }
}

void PermissionWatch::join(Loop& loop, Track track) {
  auto joined = loop.capture.join(which_of(track));
  const Value word = Value::code(core::capture::word(which_of(track)));
  if (!joined) {
    const std::string text = joined.error().message();
    const std::pair<Track, std::string> entry{track, text};
    // A track that cannot be joined stays in no_permission and is tried each round. The same
    // message is logged once; a different one replaces it and is logged again.
    if (std::find(join_failures_.begin(), join_failures_.end(), entry) != join_failures_.end()) return;
    std::erase_if(join_failures_, [&](const auto& e) { return e.first == track; });
    join_failures_.push_back(entry);
    core::log::Fields f{{"track", word}};
    for (auto& field : capture_fields(joined.error())) f.push_back(std::move(field));
    loop.event("track_join_failed", f);
    return;
  }
  const double at = loop.at_s();
  std::erase(loop.no_permission, track);
  loop.rejoined.push_back(track);
  loop.joined_late.push_back({track, at});
  (void)run::update_state_permission_and_joined(loop.session, loop.no_permission, loop.joined_late);
  auto& watch = loop.watches[track];
  // The silence watch counts from the join: a track that joins 100 s into the meeting can be
  // declared silent from 130 s on, not at once.
  watch.since = loop.steady.now();
  watch.not_expected = false;
  loop.begin_segment(track);
  loop.event("track_joined", {{"track", word}, {"at_s", Value::seconds(at)}});
}

void note_mic_in_sources(const core::contract::session::Session& session) {
  using core::contract::session::Source;
  auto meta = session.read_meta();
  if (!meta) return;
  // The file is left unwritten when the microphone is already listed.
  if (std::find(meta->sources.begin(), meta->sources.end(), Source::mic) != meta->sources.end()) return;
  meta->sources.insert(meta->sources.begin(), Source::mic);
  (void)session.write_meta(*meta);
}

}  // namespace quorvel::daemon
