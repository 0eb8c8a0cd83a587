/*
 * Holds the edits a recording run makes to its saved state, from the claim through pauses, silent
 * tracks and interruptions to a failed end. Each passes a lambda to the session, which hands it
 * the State to change, and returns that call's result. Edits that make sense only during a
 * recording test the run state inside the lambda, so the test and the change see the same record.
 */
#include "meeting/state_edits.hpp"

#include <algorithm>
#include <cmath>

#include "intelligence/queue.hpp"
#include "json/hundredths.hpp"
#include "text/utf8.hpp"

namespace quorvel::run {

using session::Detail;
using session::RunState;
using session::State;

double at_s(core::clock::Time start, core::clock::Time now) {
  // A clock set back during the meeting gives 0, not a negative offset.
  if (now <= start) return 0.0;
  const double seconds = std::chrono::duration<double>(now - start).count();
  return std::max(0.0, core::json::hundredths(seconds));
}

// With from_s 12.5 and at 12.0 the stretch ends at 12.5: empty, not backwards.
void close_stretch(session::MicOff& stretch, double at) { stretch.to_s = std::max(at, stretch.from_s); }

Edited claim(const session::Session& s, std::uint32_t pid, core::clock::Time now) {
  return s.update_state([&](State& st) {
    st.state = RunState::recording;
    st.detail = Detail::preparing;
    st.pid = pid;
    st.since = core::clock::iso(now);
  });
}

Edited update_state_detail(const session::Session& s, Detail detail, std::optional<double> progress) {
  return s.update_state([&](State& st) {
    st.detail = detail;
    // An empty progress clears the earlier figure, so it can't linger under a new detail.
    st.progress = progress;
  });
}

Edited update_state_mic_off(const session::Session& s, const Stretches& stretches) {
  // Replaces the whole list, so the caller must pass every stretch so far, not just the newest.
  return s.update_state([&](State& st) { st.mic_off = stretches; });
}

Edited update_state_mic_on_resume(const session::Session& s, bool on) {
  return s.update_state([&](State& st) { st.mic_on_resume = on; });
}

Edited update_state_on_event(const session::Session& s, const Stretches& paused, bool paused_now,
                             std::optional<bool> mic_on_resume) {
  return s.update_state([&](State& st) {
    st.paused = paused;
    // The microphone choice has meaning only during a pause; outside one it is cleared, even if
    // the caller passed a value.
    st.mic_on_resume = paused_now ? mic_on_resume : std::nullopt;
    // A pause or resume must not hide an interruption. The paused list above is saved either way.
    if (st.state == RunState::recording && st.detail != Detail::interrupted)
      st.detail = paused_now ? Detail::paused : Detail::capturing;
  });
}

Edited update_state_permission_and_joined(const session::Session& s, const std::vector<session::Track>& no_permission,
                                          const std::vector<session::JoinedLate>& joined_late) {
  return s.update_state([&](State& st) {
    st.no_permission = no_permission;
    st.joined_late = joined_late;
  });
}

Edited update_state_silent_tracks(const session::Session& s, const std::vector<session::Track>& tracks) {
  return s.update_state([&](State& st) { st.silent_tracks = tracks; });
}

Edited update_state_add_silent_track(const session::Session& s, session::Track track) {
  return s.update_state([&](State& st) {
    // Keeps each track at most once; a repeat changes nothing.
    if (std::find(st.silent_tracks.begin(), st.silent_tracks.end(), track) == st.silent_tracks.end())
      st.silent_tracks.push_back(track);
  });
}

Edited update_state_detail_interrupted(const session::Session& s) {
  return s.update_state([&](State& st) {
    if (st.state == RunState::recording) st.detail = Detail::interrupted;
  });
}

Edited update_state_detail_stopping(const session::Session& s) {
  return s.update_state([&](State& st) {
    if (st.state == RunState::recording) st.detail = Detail::stopping;
  });
}

Edited add_interruption(const session::Session& s, double seconds, std::string_view why) {
  return s.update_state([&](State& st) {
    // Once the run has left recording, the interruption is dropped without an error.
    if (st.state == RunState::recording) st.interruptions.push_back({core::json::hundredths(seconds), std::string(why)});
  });
}

Edited update_state_control_socket(const session::Session& s, const std::optional<std::filesystem::path>& path) {
  return s.update_state([&](State& st) {
    // A path may hold bytes that aren't UTF-8, which JSON text can't carry, so the saved text can
    // differ from the real path.
    if (path)
      st.control_socket = core::text::utf8::replaced(path->string());
    else
      st.control_socket.reset();
  });
}

Edited update_state_pending_transcription(const session::Session& s, session::TranscriptionGap why) {
  // Assigns a list of one entry, so a second call replaces the first instead of adding to it.
  return s.update_state([&](State& st) { st.pending_transcription = {session::PendingTranscription{why, 0, {}}}; });
}

Edited update_state_duration(const session::Session& s, double duration_s) {
  return s.update_state([&](State& st) { st.duration_s = core::json::hundredths(duration_s); });
}

Edited update_state_error(const session::Session& s, const std::string& sentence) {
  return s.update_state([&](State& st) { st.error = sentence; });
}

Edited mark_failed(const session::Session& s, core::clock::Time now, const std::string& sentence,
                   const std::optional<std::string>& code) {
  return s.update_state_and_view([&](State& st) {
    st.state = RunState::failed;
    st.since = core::clock::iso(now);
    st.release();
    st.error = sentence;
    st.error_code = code;
    // Works on the same State as the lines above, so the failure and the queue change are saved
    // together.
    core::intelligence::queue::meeting_over(st);
  });
}

}  // namespace quorvel::run
