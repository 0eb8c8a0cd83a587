/*
 * Runs whole finalisations on small meetings and reads the results back through the session. Two
 * tests settle a sealed meeting and check its lines, times, speakers and progress. One makes
 * finalize give up early and checks the skip codes, and the last stretches a run until the session
 * lock has been renewed. Each test works in temporary folders of its own, and finalize reports
 * back through its outcome, the transcript, speakers.json and the optional progress and pace
 * hooks.
 */
#include "pipeline/finalize.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <unistd.h>
#include <map>
#include <set>

#include "contract/lock.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/standing.hpp"
#include "pipeline/sealed.hpp"
#include "platform.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"

namespace {

namespace fin = core::pipeline::finalize;
using namespace pipeline_test;

// Keeps the progress calls in the order they came, so that a test can look at the first, the last
// and how the share moves between them. An empty share means the step was told without one.
struct Steps : fin::Progress {
  std::vector<std::pair<session::Detail, std::optional<double>>> seen;
  void step(session::Detail d, std::optional<double> f) override { seen.emplace_back(d, f); }
};

// Finalising makes the transcript longer, so the tests compare the lines that stand and not the
// raw file. A transcript that cannot be read ends the test at value().
std::vector<session::TranscriptLine> standing_of(const session::Session& s) {
  return session::standing(s.read_transcript().value());
}

TEST(Finalize, SettlesASealedTwoTrackMeetingAndASecondRunChangesNothing) {
  test_support::TempDir tmp("finalize");
  const auto meeting = sealed_meeting(tmp);
  Steps steps;
  const auto out = fin::finalize(meeting, finalize_config(tmp), &steps);

  EXPECT_TRUE(out.skipped.empty()) << (out.skipped.empty() ? "" : out.skipped.front());
  EXPECT_GT(out.turns, 0u);
  EXPECT_GT(out.tried, 0u);
  EXPECT_EQ(out.recogniser_threads, core::platform::usable_processors());
  EXPECT_EQ(out.diarizer_threads, 1u);
  EXPECT_EQ(out.speakers_hint, fin::SpeakersHint::none);
  ASSERT_FALSE(steps.seen.empty());
  // The run opens with a step that has no share and ends with the whole share heard. The -1 stands
  // in for a missing share, so that case fails the comparison instead of reading an empty
  // optional.
  EXPECT_EQ(steps.seen.front(), std::pair(session::Detail::separating, std::optional<double>()));
  EXPECT_EQ(steps.seen.back().first, session::Detail::recognising);
  EXPECT_DOUBLE_EQ(steps.seen.back().second.value_or(-1), 1.0);
  // The share heard only grows, whatever order the pieces finish in.
  std::optional<double> told;
  // Steps of another kind or without a share are passed over, and the first share has nothing to
  // be compared with. Shares 0.2, 0.5, 0.5 pass, while 0.5 followed by 0.2 fails.
  for (const auto& [detail, share] : steps.seen) {
    if (detail != session::Detail::recognising || !share) continue;
    if (told) {
      EXPECT_LE(*told, *share);
    }
    told = share;
  }

  const auto lines = standing_of(meeting);
  ASSERT_FALSE(lines.empty());
  // Equal starts are allowed, because lines on the two tracks can begin together.
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_LE(lines[i - 1].t0, lines[i].t0);
  // A standing line with words counts once, as either recognised or kept. Lines without words are
  // in neither figure.
  EXPECT_EQ(out.recognised + out.kept, static_cast<std::uint64_t>(std::count_if(
                                          lines.begin(), lines.end(), [](const auto& l) { return l.has_words(); })));
  const auto speakers = meeting.read_speakers().value();
  EXPECT_FALSE(speakers.diarization.empty());
  std::set<std::string> mapped;
  for (const auto& [cluster, label] : speakers.mapping) mapped.insert(label);
  for (const auto& l : lines) {
    // A line marked "?" has no speaker to look up. Any other label must have its entry in
    // speakers.json, or the line would point at nobody.
    if (l.speaker != "?") {
      EXPECT_TRUE(speakers.speakers.contains(l.speaker)) << l.speaker;
    }
  }

  // Again: the same lines and speakers, under new ids.
  const auto again = fin::finalize(meeting, finalize_config(tmp), nullptr);
  EXPECT_TRUE(again.skipped.empty());
  const auto lines2 = standing_of(meeting);
  // The sizes must agree before the loop, which indexes both lists by the same i.
  ASSERT_EQ(lines2.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines2[i].text, lines[i].text);
    EXPECT_EQ(lines2[i].speaker, lines[i].speaker);
    EXPECT_EQ(lines2[i].t0, lines[i].t0);
  }
  EXPECT_EQ(meeting.read_speakers().value().speakers, speakers.speakers);
}

// Two utterances on the microphone 3.4 s apart and digital silence on the
// system track: a final line for each, within 0.3 s of its speech, and none
// on the silent track.
TEST(Finalize, FinalLinesKeepTheTimesOfTheSpeechAndSilenceGetsNone) {
  test_support::TempDir tmp("finalize");
  const std::vector<Said> script{
      {"u000001", session::Track::mic, "S1", 2.0, "Good morning, let us look at the budget.", "en"},
      {"u000002", session::Track::mic, "S1", 8.5, "The travel costs are far too high.", "en"},
  };
  // The expected times come from where each clip really sounds, not from where it was placed,
  // since a clip may begin or end with silence. Sound from sample 1600 of the clip placed at 2.0 s
  // gives a start of 2.0 + 1600 / 16000 = 2.1 s.
  std::vector<std::pair<double, double>> speech;
  for (const auto& said : script) {
    const auto [first, end] = speech_test::sounding(speech_test::spoken(said.words, said.voice));
    speech.emplace_back(said.at_s + static_cast<double>(first) / 16000, said.at_s + static_cast<double>(end) / 16000);
  }
  // Checks the script itself: without a clear gap between the utterances, expecting two separate
  // lines would mean little.
  ASSERT_GT(speech[1].first - speech[0].second, 1.5);
  const auto meeting = sealed_meeting(tmp, 16.0, script);
  const auto out = fin::finalize(meeting, finalize_config(tmp), nullptr);
  EXPECT_TRUE(out.skipped.empty()) << (out.skipped.empty() ? "" : out.skipped.front());

  const auto lines = standing_of(meeting);
  // Exactly two lines rules out both a merged pair and an extra line from the silent track.
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].src, session::Src::final);
    EXPECT_EQ(lines[i].track, session::Track::mic);
    EXPECT_NEAR(lines[i].t0, speech[i].first, 0.3);
    EXPECT_NEAR(lines[i].t1, speech[i].second, 0.3);
  }
  const auto speakers = meeting.read_speakers().value();
  for (const auto& turn : speakers.diarization) EXPECT_TRUE(turn.cluster.starts_with("mic-")) << turn.cluster;
}

// Two ways to end early: a meeting that is still recording has no sealed audio to work on, and a
// stop flag can already be up at the start. Either way the outcome holds exactly one skip code,
// and identification reports the same one.
TEST(Finalize, StopsEarlyWithItsSkipCodes) {
  test_support::TempDir tmp("finalize");
  {
    const auto meeting = recording_meeting(tmp);
    const auto out = fin::finalize(meeting, finalize_config(tmp), nullptr);
    EXPECT_EQ(out.skipped, std::vector<std::string_view>{"no_audio"});
    EXPECT_EQ(out.identify_skipped, std::optional<std::string_view>("no_audio"));
  }
  test_support::TempDir tmp2("finalize");
  const auto meeting = sealed_meeting(tmp2);
  const auto before = test_support::slurp(meeting.transcript_path());
  auto config = finalize_config(tmp2);
  // The flag is raised before finalize is called, so the transcript must stay the same byte for
  // byte.
  config.stop = std::make_shared<std::atomic<bool>>(true);
  const auto out = fin::finalize(meeting, config, nullptr);
  EXPECT_EQ(out.skipped, std::vector<std::string_view>{"stopped"});
  EXPECT_EQ(out.identify_skipped, std::optional<std::string_view>("stopped"));
  EXPECT_EQ(test_support::slurp(meeting.transcript_path()), before);
}

}  // namespace

namespace {

// Holds the first step back until the session lock has been renewed.
struct UntilRenewed : fin::Pace {
  std::filesystem::path lock;
  // The time in the lock file before the run. A different time there is what counts as a renewal.
  std::string old_at;
  bool renewed = false;
  // Polls the lock file every 10 ms for at most 60 s. If the time runs out, renewed stays false
  // and the test fails instead of hanging.
  void go_on() override {
    renewed = test_support::wait_for(
        [&] {
          // The outer check covers a file that could not be read and the inner one a missing lock.
          // Both count as not yet renewed, and the polling goes on.
          auto held = core::contract::lock::peek(lock);
          return held && *held && (*held)->at != old_at;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(10));
  }
  std::uint32_t threads(std::uint32_t wanted) override { return wanted; }
};

TEST(Finalize, TheSessionLockStaysHeldThroughAFinalisationLongerThanItsStaleAge) {
  test_support::TempDir tmp("finalize");
  const auto meeting = sealed_meeting(tmp);
  namespace lock = core::contract::lock;
  const auto& clock = core::clock::system();
  // Held since before the stale age: without renewal anyone could take it now.
  const lock::LockFile mine{static_cast<std::uint32_t>(::getpid()), lock::host_name(),
                            core::clock::iso(clock.now() - std::chrono::seconds(lock::expiry_s + 100))};
  test_support::spill(meeting.lock_path(), mine.to_json());
  // Confirms the starting point: the lock is already stale, so only a renewal can make it count as
  // held later.
  ASSERT_TRUE(lock::is_free(mine, clock));
  lock::Lock held(meeting.lock_path(), mine, std::chrono::milliseconds(20));

  UntilRenewed pace;
  pace.lock = meeting.lock_path();
  pace.old_at = mine.at;
  auto config = finalize_config(tmp);
  // The config holds only a pointer, so pace has to outlive the call to finalize.
  config.pace = &pace;
  const auto out = fin::finalize(meeting, config, nullptr);
  EXPECT_TRUE(pace.renewed);
  EXPECT_TRUE(out.skipped.empty());
  const auto now = lock::peek(meeting.lock_path()).value().value();
  EXPECT_EQ(now.pid, mine.pid);
  EXPECT_FALSE(lock::is_free(now, clock));
  // The lock is refused even to the process that holds it.
  EXPECT_FALSE(lock::acquire(meeting.lock_path(), clock).has_value());
}

}  // namespace
