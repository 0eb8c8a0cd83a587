// Building a meeting's view: lengths without paused time, how far the words
// reach, early stops, finishing estimates and what the minutes wait for.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contract/render.hpp"
#include "contract/render/card_words.hpp"
#include "contract/view/meeting_view.hpp"

#include "records.hpp"
#include "support/jobs.hpp"

namespace session = core::contract::session;
namespace view = core::contract::view;
namespace minutes = core::contract::minutes;
namespace render = core::contract::render;
using session::Detail;
using session::MicOff;
using session::RunState;
using session::Source;
using session::StopReason;
using session::Track;
using view::MeetingView;
using view::MinutesJob;
using view::MinutesJobs;
using view::MinutesWait;
using render::Liveness;

namespace {

// Puts every line on the system track with speaker S1, so calls differ only in id, times and text.
// A test that needs a second speaker changes the returned line afterwards.
session::TranscriptLine line(std::string id, double t0, double t1, std::string text) {
  session::TranscriptLine l;
  l.id = std::move(id);
  l.t0 = t0;
  l.t1 = t1;
  l.track = Track::system;
  l.speaker = "S1";
  l.text = std::move(text);
  l.conf = 0.9;
  return l;
}

using test_support::weekly_meeting;

// Takes the package by value, so a test can pass the same `p` again and again and change one field
// between builds. Tests that pass no recorder get `Liveness::none`, under which an unfinished
// meeting is not taken for a crashed one.
MeetingView build(session::Package p, Liveness recorder = Liveness::none) {
  render::View v;
  v.words = &render::Untranslated::shared();
  v.recorder = recorder;
  return MeetingView::of(std::move(p), v);
}

// One row of the pause table. `length` goes into the state as the raw length, `want` is what
// remains after the pauses, and a pause whose end is empty is still open.
struct PauseCase {
  const char* name;
  double length;
  std::vector<MicOff> paused;
  double want;
};

TEST(MeetingViewLength, PausedTimeTakenOut) {
  // An open pause runs to the end of the meeting: 80 less 10 less the 30 from 50 onwards is 40. If
  // it starts after the raw length, the length is first raised to that start: 30 becomes 50, and
  // less 5 that is 45. Pauses are cut to the meeting, so 90 to 150 takes only 10 from 100, and
  // overlapping ones are merged, so 0 to 30 and 20 to 40 take 40. Only a length with pauses is
  // rounded to hundredths: 99.875 gives 99.88, while 80.004 stays as it is.
  std::vector<PauseCase> cases{
      {"no pauses, unrounded", 80.004, {}, 80.004},
      {"closed and open pause", 80, {{0, 10}, {50, std::nullopt}}, 40},
      {"ended paused, pause after the raw length", 30, {{0, 5}, {50, std::nullopt}}, 45},
      {"pause from before 0 counts from 0", 100, {{-20, 10}}, 90},
      {"pause past the length counts up to it", 100, {{90, 150}}, 90},
      {"rounded halves away from zero", 100, {{0, 0.125}}, 99.88},
      {"all paused", 50, {{0, std::nullopt}}, 0},
      {"overlapping pauses count once", 100, {{0, 30}, {20, 40}}, 60},
  };
  for (const auto& c : cases) {
    auto p = weekly_meeting(RunState::done);
    p.state->duration_s = c.length;
    p.state->paused = c.paused;
    auto v = build(std::move(p));
    // The length is optional, so it is checked before it is dereferenced. A failure here leaves
    // the test and the later rows do not run.
    ASSERT_TRUE(v.duration_s) << c.name;
    EXPECT_DOUBLE_EQ(*v.duration_s, c.want) << c.name;
  }
}

TEST(MeetingViewLength, ReachIsNotRaisedToAnOpenPause) {
  auto p = weekly_meeting(RunState::done);
  p.state->duration_s = 200;
  p.state->paused = {{10, 20}, {150, std::nullopt}};
  // The second line holds only spaces, so it neither counts as said nor extends the reach. Were it
  // counted, the reach would be 180 less 10 and 30, which is 140 instead of 90.
  p.transcript = {line("u000001", 0, 100, "words"), line("u000002", 100, 180, "  ")};
  auto v = build(std::move(p));
  EXPECT_EQ(v.reached_s, 90);   // 100 less the closed pause; the open one starts later
  EXPECT_EQ(v.duration_s, 140);  // 200 less 10 and 50
  EXPECT_EQ(v.said, 1u);
}

// With no spoken line to go by, the reach comes from the state: `transcribed_s` when it is set,
// otherwise `audio_s`. That is why adding 55 lowers the answer from 70. Without a state there is
// no reach at all.
TEST(MeetingViewLength, ReachFallsBackOnTheState) {
  auto p = weekly_meeting(RunState::done);
  p.state->audio_s = 70;
  EXPECT_EQ(build(p).reached_s, 70);
  p.state->transcribed_s = 55;
  EXPECT_EQ(build(p).reached_s, 55);
  EXPECT_FALSE(build(weekly_meeting(std::nullopt)).reached_s);
}

TEST(MeetingViewLength, WithoutStateOrManifest) {
  auto p = weekly_meeting(std::nullopt);
  // With no state to give a length, it is the wall time from the start to `ended_at`. The 1800 s
  // expected below are the half hour from 10:00 to 10:30.
  p.meta.ended_at = "2024-03-01T10:30:00Z";
  auto v = build(std::move(p));
  EXPECT_EQ(v.duration_s, 1800);
  EXPECT_FALSE(v.eta_s());
  EXPECT_FALSE(v.finishing_share());
  EXPECT_TRUE(v.facts.paused.empty());
  EXPECT_FALSE(v.facts.transcription_pending);
}

TEST(MeetingViewStops, FileStoppedByTheUser) {
  struct Case {
    const char* name;
    bool state;
    double transcribed;
    bool want;
  };
  // The file ends at two minutes, so 120 transcribed seconds reach the end and 119 do not. Without
  // a state nothing shows that the end was reached, and a user's stop then counts as early.
  for (auto c : {Case{"to the end", true, 120, false}, Case{"1 s short", true, 119, true},
                 Case{"no state", false, 0, true}}) {
    auto p = weekly_meeting(c.state ? std::optional(RunState::done) : std::nullopt, {Source::file});
    p.meta.stop_reason = StopReason::user;
    p.meta.ended_at = "2024-03-01T10:02:00Z";
    // A case without a state leaves the optional empty, so there is nothing to write to; its 0 in
    // the table is unused.
    if (c.state) p.state->transcribed_s = c.transcribed;
    EXPECT_EQ(build(std::move(p)).facts.stopped_early, c.want) << c.name;
  }
  // A live recording stopped by a person ended where they meant it to.
  auto live = weekly_meeting(RunState::done);
  live.meta.stop_reason = StopReason::user;
  EXPECT_FALSE(build(std::move(live)).facts.stopped_early);
  // A full disk cuts a live recording short against the person's wish, so unlike a stop by the
  // user it counts as early.
  auto disk = weekly_meeting(RunState::done);
  disk.meta.stop_reason = StopReason::disk;
  EXPECT_TRUE(build(std::move(disk)).facts.stopped_early);
}

TEST(MeetingViewStops, ReachedSaidOnlyForMeetingsThatEndedShort) {
  auto silent = weekly_meeting(RunState::done);
  silent.meta.stop_reason = StopReason::crash;
  silent.state->audio_s = 300;
  auto v = build(silent);
  EXPECT_TRUE(v.reached_s);
  EXPECT_FALSE(v.reached_said());  // nobody spoke

  // Words can be known from the state alone: two utterances are enough to report the 300 s of
  // audio, although there is no transcript line.
  silent.state->utterances = 2;
  EXPECT_EQ(build(silent).reached_said(), 300);

  // A crash takes the longest length it knows, the reach among them.
  auto crashed = weekly_meeting(RunState::done);
  crashed.meta.stop_reason = StopReason::crash;
  crashed.state->duration_s = 50;
  crashed.transcript = {line("u000001", 0, 80, "late words")};
  EXPECT_EQ(build(crashed).reached_said(), 80);

  // A stopped file transcription: the reach is clipped to the length.
  auto clipped = weekly_meeting(RunState::done, {Source::file});
  clipped.meta.stop_reason = StopReason::user;
  clipped.state->duration_s = 50;
  clipped.transcript = {line("u000001", 0, 80, "late words")};
  // Only `reached_said()` clips, to the smaller of 80 and 50. `reached_s` keeps the unclipped 80,
  // so the two must not be used in place of each other.
  auto c = build(clipped);
  EXPECT_EQ(c.reached_s, 80);
  EXPECT_EQ(c.reached_said(), 50);

  // A meeting that is still finalizing has not ended yet, so no reach is reported. Once its
  // recorder has left it behind it counts as ended short, and the same package reports 80.
  auto finishing = weekly_meeting(RunState::finalizing);
  finishing.transcript = {line("u000001", 0, 80, "words")};
  EXPECT_FALSE(build(finishing).reached_said());
  EXPECT_EQ(build(finishing, Liveness::left_behind).reached_said(), 80);

  // A meeting that ended normally reports no reach even though words are present.
  auto done = weekly_meeting(RunState::done);
  done.transcript = {line("u000001", 0, 80, "words")};
  EXPECT_FALSE(build(done).reached_said());
}

TEST(MeetingViewStops, RecorderGoneMeansCrashed) {
  auto p = weekly_meeting(RunState::recording);
  p.state->audio_s = 40;
  p.state->duration_s = 30;
  p.transcript = {line("u000001", 0, 45, "words")};
  // The length becomes the largest of 40 s of audio, 30 s in the state and the last words at 45.
  // Without a verdict on the recorder, the same package keeps the state's 30 and counts as
  // recording.
  auto gone = build(p, Liveness::gone);
  EXPECT_TRUE(gone.facts.crashed);
  EXPECT_FALSE(gone.facts.recording_now);
  EXPECT_EQ(gone.length_s, 45);  // the longest length known
  auto asked_nothing = build(p, Liveness::none);
  EXPECT_FALSE(asked_nothing.facts.crashed);
  EXPECT_TRUE(asked_nothing.facts.recording_now);
  EXPECT_EQ(asked_nothing.length_s, 30);

  auto file = weekly_meeting(RunState::finalizing, {Source::file});
  EXPECT_TRUE(build(file, Liveness::left_behind).facts.crashed);
  EXPECT_FALSE(build(file, Liveness::none).facts.crashed);
}

TEST(MeetingViewFinishing, EstimatesByDetail) {
  // `p` is changed step by step from here on, so each estimate depends on the detail, progress and
  // length set before it.
  auto p = weekly_meeting(RunState::finalizing);
  p.state->duration_s = 3600;
  // Two tracks over an hour: separate 34.35 s, recognise 30.2 + 45 s.
  auto v = build(p);
  EXPECT_EQ(v.eta_s(), 112);  // ceil(34.35 + 1.5 + 75.2)
  EXPECT_EQ(v.finishing_share(), 0);

  // Half of the separating is left, 17.175 s, and the 1.5 s that come before it no longer count.
  // The sum is 92.375, rounded up to 93.
  p.state->detail = Detail::separating;
  p.state->progress = 0.5;
  EXPECT_EQ(build(p).eta_s(), 93);  // ceil(17.175 + 75.2)
  p.state->detail = Detail::recognising;
  auto r = build(p);
  EXPECT_EQ(r.eta_s(), 38);  // ceil(37.6)
  // The share is worked out from the two rounded estimates, what is left over the whole: 1 -
  // 38/112, about 0.66.
  EXPECT_DOUBLE_EQ(*r.finishing_share(), 1.0 - 38.0 / 112.0);

  // Enrolling has no estimate of its own, yet the share is already 1, so a missing estimate does
  // not mean that the share is missing too.
  p.state->detail = Detail::enrolling;
  auto e = build(p);
  EXPECT_FALSE(e.eta_s());
  EXPECT_EQ(e.finishing_share(), 1);

  p.state->detail = Detail::sealing;
  p.state->progress.reset();
  EXPECT_EQ(build(p).finishing_share(), 0);
  EXPECT_FALSE(build(p, Liveness::left_behind).eta_s());
  // With a length of 0 and no audio length to fall back on there is nothing to scale the estimate
  // by, so none is given.
  p.state->duration_s = 0;
  p.state->audio_s.reset();
  EXPECT_FALSE(build(p).eta_s());
}

std::shared_ptr<const minutes::Minutes> some_minutes(std::string lang) {
  auto m = std::make_shared<minutes::Minutes>();
  m->lang = std::move(lang);
  return m;
}

TEST(MeetingViewMinutes, JobsByLanguage) {
  struct Case {
    const char* name;
    const char* library;
    std::vector<std::string> written;
    bool said;
    MinutesJobs want;
  };
  // The library's language alone does not decide the pair. With only English written, a zh library
  // gets the same jobs as an en library; once Chinese minutes exist as well, the two jobs change
  // places. With nothing said, even minutes already written lead to no job.
  std::vector<Case> cases{
      {"en library, English written", "en", {"en"}, true, {MinutesJob::translate, MinutesJob::minutes}},
      {"en library, none yet", "en", {}, true, {MinutesJob::none, MinutesJob::minutes}},
      {"nothing said", "en", {"en"}, false, {MinutesJob::none, MinutesJob::none}},
      {"zh library, English only", "zh", {"en"}, true, {MinutesJob::translate, MinutesJob::minutes}},
      {"zh library, both", "zh", {"zh", "en"}, true, {MinutesJob::minutes, MinutesJob::translate}},
  };
  for (const auto& c : cases) {
    auto p = weekly_meeting(RunState::done);
    p.writing = view::Writing{.lang = std::string(c.library)};
    for (const auto& code : c.written) p.minutes[code] = some_minutes(code);
    if (c.said) p.transcript = {line("u000001", 0, 5, "words")};
    EXPECT_EQ(build(std::move(p)).minutes_jobs(), c.want) << c.name;
  }
  // A `Writing` without a language gives no answer at all, which differs from a pair of `none`
  // jobs.
  auto no_lang = weekly_meeting(RunState::done);
  no_lang.writing = view::Writing{};
  EXPECT_FALSE(build(std::move(no_lang)).minutes_jobs());
}

TEST(MeetingViewMinutes, WaitFor) {
  // One package goes through the whole test, so the order of the steps matters: each check relies
  // on the fields set above it.
  auto p = weekly_meeting(RunState::done);
  p.transcript = {line("u000001", 0, 5, "words")};
  EXPECT_FALSE(build(p).minutes_wait_for("en"));  // no Writing

  p.writing = view::Writing{};
  p.writing->skill = true;
  EXPECT_EQ(build(p).minutes_wait_for("en"), (MinutesWait{MinutesWait::Kind::agent, std::nullopt}));
  p.meta.status = "recording";
  EXPECT_FALSE(build(p).minutes_wait_for("en"));
  // Put back to done, because a meeting whose status is recording waits for nothing and would hide
  // the cases that follow.
  p.meta.status = "done";

  p.writing->skill = false;
  EXPECT_FALSE(build(p).minutes_wait_for("en"));  // the back end writes them itself
  p.writing->local = true;
  EXPECT_EQ(build(p).minutes_wait_for("en")->kind, MinutesWait::Kind::local_model);

  auto failed = session::Pending::new_(session::Kind::minutes, "en", std::nullopt);
  failed.last_error = "model_failed";
  auto other = session::Pending::new_(session::Kind::minutes, "zh", std::nullopt);
  other.last_error = "model_failed";
  // The job for zh comes first and has failed too, so the answer is right only if the job is
  // looked up by language and not taken from the front of the list.
  p.state->pending_intelligence = {other, failed};
  auto wait = build(p).minutes_wait_for("en");
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->kind, MinutesWait::Kind::failed);
  EXPECT_EQ(wait->job, failed);

  // A job whose process still runs is not a failure yet.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  failed = test_support::claimed(failed, static_cast<std::uint32_t>(child), "2024-03-01T10:00:00Z");
  p.state->pending_intelligence = {failed};
  // The job still carries its `last_error`, but its claim names a live process, so the wait falls
  // back to the local model. This has to be asked before the child is killed.
  EXPECT_EQ(build(p).minutes_wait_for("en")->kind, MinutesWait::Kind::local_model);
  kill(child, SIGKILL);
  // Collects the killed child, which would otherwise stay behind as a zombie.
  waitpid(child, nullptr, 0);

  p.minutes["en"] = some_minutes("en");
  EXPECT_FALSE(build(p).minutes_wait_for("en"));
  // Chinese minutes do not exist yet, but while transcription is pending there is no wait to
  // report for them either.
  p.state->pending_transcription.push_back({});
  EXPECT_FALSE(build(p).minutes_wait_for("zh"));
}

TEST(MeetingViewFacts, CopiedFromTheRecords) {
  auto p = weekly_meeting(RunState::done);
  p.meta.expected_speakers = 3;
  p.state->speakers_hint = "checked";
  p.state->no_permission = {Track::system};
  p.state->interruptions = {{12.5, "slept"}};
  p.speakers.slots_full = true;
  p.transcript = {line("u000001", 0, 5, "words")};
  auto v = build(p);
  // One speaker was found in the single line and three were expected. The difference is reported
  // with the hint `checked`; further down `two_tracks` silences it even for one against five.
  ASSERT_TRUE(v.facts.count_differs);
  EXPECT_EQ(v.facts.count_differs->found, 1u);
  EXPECT_EQ(v.facts.count_differs->expected, 3u);
  EXPECT_EQ(v.facts.no_permission, std::vector<Track>{Track::system});
  EXPECT_EQ(v.facts.interruptions.size(), 1u);
  EXPECT_TRUE(v.facts.slots_full);
  p.meta.expected_speakers = 1;
  EXPECT_FALSE(build(p).facts.count_differs);
  p.state->speakers_hint = "two_tracks";
  p.meta.expected_speakers = 5;
  EXPECT_FALSE(build(p).facts.count_differs);
}

TEST(MeetingViewBuild, SpeakersFollowTheStandingLines) {
  auto p = weekly_meeting(RunState::done);
  p.speakers.speakers["S9"].name = "Gone";
  p.speakers.speakers["S1"].name = "Ada";
  // S2 has a line but no entry in the speakers, so it counts as a person and as the one unnamed.
  // S9 has an entry but no line and is dropped.
  auto l2 = line("u000002", 5, 9, "hi");
  l2.speaker = "S2";
  p.transcript = {line("u000001", 0, 5, "words"), l2};
  auto v = build(std::move(p));
  EXPECT_FALSE(v.speakers.speakers.contains("S9"));
  EXPECT_EQ(v.speakers.speakers.at("S1").name, "Ada");
  EXPECT_EQ(v.people, 2u);
  EXPECT_EQ(v.unnamed(), 1u);
}

}  // namespace
