// The silent-track rule of the recorder's loop, driven step by step on a
// steady time of the test's own: no recording runs and nothing sleeps.
#include <gtest/gtest.h>

#include "log/run_log.hpp"
#include "recorder_fixture.hpp"
#include "run/daemon/silence.hpp"
#include "support/fixed_clock.hpp"
#include "support/log_text.hpp"

namespace {

using namespace recorder_test;
using namespace std::chrono_literals;
using quorvel::daemon::SilenceWatch;
using session::Track;

// A meeting with both tracks watched, its state and run log on disk.
struct Watched {
  // The run log is opened in this recorder's meeting folder, so this member must stay above `log`:
  // members are built in the order they are declared.
  Recorder r;
  test_support::FixedClock wall{"2026-01-01T09:00:00Z"};
  core::log::RunLog log = core::log::RunLog::open(r.meeting()).value();
  quorvel::daemon::Watches watches;
  const std::vector<Track> tracks{Track::mic, Track::system};
  // One hour past the clock's zero. The steps below are given as offsets from here, so a test
  // states only how long a track has been watched.
  const core::clock::Instant start = core::clock::Instant{} + 1h;

  quorvel::daemon::Told told() const { return {r.meeting_session(), wall, &log}; }
  // One turn of the loop's rule at the given offset; it passes over both tracks and may change
  // `watches`, the meeting's state and the run log.
  void tick(std::chrono::nanoseconds since_start) {
    quorvel::daemon::declare_silent(watches, tracks, start + since_start, told());
  }
  void hear(Track t, const std::vector<float>& block) { quorvel::daemon::hear(watches, t, block, told()); }
  bool listed(Track t) const {
    const auto s = r.state();
    return s && std::find(s->silent_tracks.begin(), s->silent_tracks.end(), t) != s->silent_tracks.end();
  }
  // The blank before the event and the ` track=` after it make the match exact: a count of
  // `silent_track` leaves out the `silent_track_withdrawn` lines.
  std::size_t said(const std::string& event, Track t) const {
    return test_support::count_of(r.log_text(), " " + event + " track=" + std::string(session::word(t)) + "\n");
  }
};

TEST(SilentTrack, DeclaredOnceAfterThirtySecondsOfATrackThatShouldSound) {
  struct Case {
    std::string name;
    SilenceWatch watch;  // the system track's; `since` counts from the start
    std::chrono::milliseconds at;
    bool declared;
  };
  const std::vector<Case> cases = {
      {"not yet", {}, 29'900ms, false},
      {"thirty seconds", {}, 30s, true},
      {"long silent", {}, 10min, true},
      {"watched from when it joined", {.since = core::clock::Instant{} + 20s}, 49'900ms, false},
      {"expected off", {.not_expected = true}, 10min, false},
      {"heard", {.heard = true}, 10min, false},
      {"declared already", {.declared = true}, 10min, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w;
    // The mic counts as heard from the start, so whatever is declared in a case can only come from
    // the system track.
    w.watches[Track::mic] = {.since = w.start, .heard = true};
    SilenceWatch system = c.watch;
    // A case writes `since` as an offset from the clock's zero, and here it is moved to `start`. A
    // track that joined at 20s and is looked at 49.9s has been watched for 29.9s, just short of
    // the thirty.
    system.since = w.start + (system.since - core::clock::Instant{});
    w.watches[Track::system] = system;

    w.tick(c.at);
    EXPECT_EQ(w.listed(Track::system), c.declared);
    EXPECT_EQ(w.said("silent_track", Track::system), c.declared ? 1u : 0u);
    // In the "declared already" case the flag stays set although this tick lists and logs nothing,
    // hence the second half of the condition.
    EXPECT_EQ(w.watches[Track::system].declared, c.declared || c.watch.declared);
    if (c.declared) {
      // The next turns leave it as it is.
      w.tick(c.at + 100ms);
      w.tick(c.at + 1min);
      EXPECT_TRUE(w.listed(Track::system));
      EXPECT_EQ(w.said("silent_track", Track::system), 1u);
    }
    EXPECT_FALSE(w.listed(Track::mic));
    EXPECT_EQ(w.said("silent_track", Track::mic), 0u);
  }
}

TEST(SilentTrack, HeardAtLastIsWithdrawnAndNotDeclaredAgain) {
  struct Case {
    std::string name;
    std::vector<float> block;
    bool withdrawn;
  };
  // Loudness is judged without regard to sign: -0.01 alone is sound, while samples of 0.0001
  // either way are still the noise floor.
  const std::vector<Case> cases = {
      {"sound", {0.0f, 0.2f, -0.3f}, true},
      {"sound below zero only", {-0.01f}, true},
      {"the noise floor", {0.00005f, -0.0001f, 0.0001f}, false},
      {"an empty block", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w;
    for (Track t : w.tracks) w.watches[t] = {.since = w.start};
    w.tick(30s);
    ASSERT_TRUE(w.listed(Track::mic));
    ASSERT_TRUE(w.listed(Track::system));

    w.hear(Track::system, c.block);
    w.hear(Track::system, c.block);  // heard again: told once
    // Long past the thirty seconds again. A withdrawn track is held back by `heard`, the others by
    // `declared`, so both kinds of case end with one `silent_track` line.
    w.tick(2min);

    EXPECT_EQ(w.listed(Track::system), !c.withdrawn);
    EXPECT_EQ(w.said("silent_track_withdrawn", Track::system), c.withdrawn ? 1u : 0u);
    EXPECT_EQ(w.said("silent_track", Track::system), 1u);
    EXPECT_EQ(w.watches[Track::system].heard, c.withdrawn);
    // The other track stays declared.
    EXPECT_TRUE(w.listed(Track::mic));
    EXPECT_EQ(w.said("silent_track_withdrawn", Track::mic), 0u);
  }
}

TEST(SilentTrack, HeardBeforeItsTimeIsNeverDeclaredNorWithdrawn) {
  Watched w;
  for (Track t : w.tracks) w.watches[t] = {.since = w.start};
  // Sound ahead of any declaration marks the track as heard but has nothing to withdraw, so no
  // line is written. The mic, never fed, shows that the same tick does declare.
  w.hear(Track::system, {0.5f});
  w.tick(10min);
  EXPECT_FALSE(w.listed(Track::system));
  EXPECT_EQ(w.said("silent_track", Track::system), 0u);
  EXPECT_EQ(w.said("silent_track_withdrawn", Track::system), 0u);
  EXPECT_TRUE(w.listed(Track::mic));
}

}  // namespace
