// _transcripts and its pace: which meetings it takes, how often, what reaches
// the end line, how transcripts.lock keeps a second run away, and the
// "made_way" accounting. The transcription itself is a fake.
#include "again/transcripts.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../library/library_fixture.hpp"
#include "../support/end_line.hpp"
#include "again/making_way.hpp"
#include "again/seams.hpp"
#include "contract/layout.hpp"
#include "contract/lock.hpp"
#include "contract/session/manifest.hpp"
#include "owed/jobs.hpp"
#include "support/log_text.hpp"
#include "trail/trail.hpp"

namespace {

namespace fs = std::filesystem;
namespace again = quorvel::again;
using core::contract::session::PendingTranscription;
using core::contract::session::RunState;
using core::contract::session::Session;
using core::contract::session::State;
using library_test::Env;
using library_test::slurp;
using library_test::spill;
using namespace std::chrono_literals;

// `_transcripts` ended as dispatch ends it: its failure under the job context.
int transcripts_exit(const quorvel::cli::LibraryOption& library, const core::clock::Clock& clock,
                     const again::Seams& seams = again::default_seams()) {
  // Passing the result through exit_of turns a returned failure into the process exit code, which
  // is what the tests compare.
  return quorvel::cli::exit_of(quorvel::owed::job_context(quorvel::strings::system_language()),
                               again::run_transcripts(library, clock, seams));
}

// The system clock moved by a fixed offset.
class ShiftedClock final : public core::clock::Clock {
 public:
  explicit ShiftedClock(std::chrono::seconds by) : by_(by) {}
  // Adds the offset to the real time on each call, so time keeps running and a file written just
  // now looks by_ old.
  core::clock::Time now() const override { return core::clock::system().now() + by_; }

 private:
  std::chrono::seconds by_;
};

using program_test::end_fields;
using test_support::run_log_text;

// A finished meeting with one transcription gap. Passing another run state or number of tries
// changes just that one condition, which is how the tests build meetings that must be passed over.
State waiting_state(RunState run = RunState::done, std::uint32_t tries = 0) {
  State s = Env::done_state();
  s.state = run;
  s.pending_transcription.push_back(PendingTranscription{core::contract::session::TranscriptionGap::model_missing,
                                                         tries, std::nullopt});
  return s;
}

// A pace that touches nothing of the machine.
again::Pacing quiet_pacing() {
  // Starts from the system pace and swaps four hooks, so the rest still ask the real machine. With
  // find_recording empty no run here has a recording to make way for, and lock renewal does
  // nothing.
  again::Pacing p = again::Pacing::system();
  p.find_recording = [](const fs::path&) { return std::optional<fs::path>{}; };
  p.make_way = [](bool) {};
  p.renew = [](const fs::path&, const core::clock::Clock&) {};
  p.sleep = [](std::chrono::milliseconds) {};
  return p;
}

class Transcripts : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = env_.library("lib", "en");
    auto& s = seams_;
    s.pacing = quiet_pacing();
    // Lets meetings without a manifest count as workable; the test about choosing puts the default
    // back.
    s.audio_files = [](const Session&) { return again::AudioFiles::fine; };
    // Stands in for the transcription: it notes the folder name, then hands out the scripted
    // answers from the front, and Done once they run out. It changes no meeting state itself, so a
    // meeting can still look due after its turn, and the run must not take it again.
    s.retranscribe_one = [this](const Session& session, const again::Config&, const core::clock::Clock&,
                                again::MakingWay& way) -> again::Transcribed {
      worked_.push_back(session.dir().filename().string());
      // The run has to switch the pace to the meeting before calling this, and hold
      // transcripts.lock throughout.
      EXPECT_TRUE(way.has_current());
      EXPECT_TRUE(fs::exists(again::transcripts_lock_path())) << "held while a meeting is worked";
      if (answers_.empty()) return again::outcome::Done{};
      auto next = answers_.front();
      answers_.erase(answers_.begin());
      return next;
    };
  }

  Session meeting(const std::string& name, State state = waiting_state()) {
    return env_.meeting(lib_, name, "Weekly", "2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z", std::move(state));
  }
  // The clock is a parameter because the age of a lock file is judged against it.
  int run(const core::clock::Clock& clock = core::clock::system()) {
    return transcripts_exit(lib_.string(), clock, seams_);
  }

  Env env_;
  again::Seams seams_ = again::default_seams();
  fs::path lib_;
  std::vector<std::string> worked_;
  std::vector<again::Transcribed> answers_;
};

TEST_F(Transcripts, TakesEachWaitingMeetingOnceAndNamesTheFirstFailure) {
  meeting("m1");
  meeting("m2", waiting_state(RunState::failed));
  meeting("m3");
  // None of them stops waiting: every try fails.
  answers_ = {again::outcome::Models{"no_models"}, again::outcome::Failed{"no_speech"},
              again::outcome::Io{core::io::Error::os(ENOSPC)}};
  // Failed meetings do not fail the run: all three go wrong and the exit code is still 0; the end
  // line carries the count.
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(worked_, (std::vector<std::string>{"m1", "m2", "m3"}));
  auto f = end_fields(0);
  EXPECT_EQ(f["failed"], "3");
  // Code and cause come from m1's Models outcome; the later no_speech and ENOSPC failures only
  // raise the count to 3.
  EXPECT_EQ(f["code"], "model_missing");
  EXPECT_EQ(f["cause"], "models.model_missing");
  EXPECT_FALSE(fs::exists(again::transcripts_lock_path())) << "released at the end";
}

TEST_F(Transcripts, OutcomesThatAreNoFailureRecordNothing) {
  meeting("m1");
  meeting("m2");
  answers_ = {again::outcome::Locked{}, again::outcome::Busy{RunState::recording}};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(worked_.size(), 2u);
  // The fields must be missing altogether, not written as zero.
  EXPECT_EQ(end_fields(0).count("failed"), 0u);
  EXPECT_EQ(end_fields(0).count("code"), 0u);
}

TEST_F(Transcripts, ChoosesOnlyFinishedMeetingsWhoseTranscriptIsDueAndAudioHere) {
  meeting("a-recording", waiting_state(RunState::recording));
  meeting("b-nothing-pending", Env::done_state());
  // Three tries is the limit: this one is passed over, while f-here with two is still taken.
  meeting("c-tried-three-times", waiting_state(RunState::done, 3));
  const Session cleared = meeting("d-cleared");
  const Session no_manifest = meeting("e-no-manifest");
  const Session here = meeting("f-here", waiting_state(RunState::done, 2));
  const Session missing = meeting("g-segment-missing");
  core::contract::session::AudioManifest manifest;
  core::contract::session::Segment segment;
  segment.file = "mic-1.wav";
  segment.t0_samples = 0;
  manifest.segments.push_back(segment);
  ASSERT_TRUE(here.write_manifest(manifest));
  // Four bytes are enough, since choosing the meeting does not need playable audio. This file is
  // the only difference between f-here and g-segment-missing.
  spill(here.audio_dir() / "mic-1.wav", "RIFF");
  ASSERT_TRUE(missing.write_manifest(manifest));  // names a segment that is not on this computer
  // Set only after the other two manifests are written from the same object, so d-cleared alone
  // carries the mark.
  manifest.cleared_at = "2024-02-01T00:00:00Z";
  ASSERT_TRUE(cleared.write_manifest(manifest));
  (void)no_manifest;

  // The defaults judge the queue, the manifest and its segment files.
  seams_.audio_files = again::default_seams().audio_files;
  std::vector<std::string> names;
  for (const auto& m : again::waiting_for_transcript(lib_, seams_)) names.push_back(m.dir().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"f-here"}));
}

TEST_F(Transcripts, MeetingsThatBecomeDueMeanwhileAreTakenInTheSameRun) {
  meeting("m1");
  const Session later = meeting("m2", Env::done_state());
  // Keeps a copy of the fixture's fake before the seam is replaced; calling the seam itself from
  // the new lambda would recurse.
  auto inner = seams_.retranscribe_one;
  seams_.retranscribe_one = [&, inner](const Session& session, const again::Config& c, const core::clock::Clock& k,
                                  again::MakingWay& w) {
    // Working m1 makes m2 due, after the run has already begun. The condition keeps m2 from
    // queueing itself again.
    if (session.dir() != later.dir())
      (void)later.update_state([](State& st) { st.pending_transcription = waiting_state().pending_transcription; });
    return inner(session, c, k, w);
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(worked_, (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(Transcripts, AnotherLiveHolderOfTheLockEndsTheRunAtOnce) {
  meeting("m1");
  fs::create_directories(again::transcripts_lock_path().parent_path());
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  // A separate process is needed for the lock to have another live holder. One pipe reports that
  // the child has the lock, the other keeps the child alive until the parent has finished its run.
  const pid_t kid = ::fork();
  if (kid == 0) {
    auto held = core::contract::lock::acquire(again::transcripts_lock_path(), core::clock::system());
    const char ok = held ? 'y' : 'n';
    (void)::write(to_parent[1], &ok, 1);
    // Blocks until the parent writes its byte, so the lock stays held during the whole of run().
    char wait;
    (void)::read(to_child[0], &wait, 1);
    if (held) (void)held->release();
    ::_exit(0);
  }
  char ok = 0;
  // Waits for the child's answer; starting the run earlier could let the parent win the lock.
  ASSERT_EQ(::read(to_parent[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(worked_.empty());
  EXPECT_EQ(end_fields(0).count("failed"), 0u);
  EXPECT_EQ(end_fields(0).count("code"), 0u);
  (void)::write(to_child[1], "x", 1);
  int status = 0;
  ::waitpid(kid, &status, 0);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST_F(Transcripts, ADamagedLockStopsTheWorkOnlyUntilItIsOld) {
  meeting("m1");
  spill(again::transcripts_lock_path(), "{not json");
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(worked_.empty());

  // 600 s after its last change the file is free again, and taken over.
  const ShiftedClock later(601s);
  EXPECT_EQ(run(later), 0);
  EXPECT_EQ(worked_, (std::vector<std::string>{"m1"}));
  EXPECT_FALSE(fs::exists(again::transcripts_lock_path()));
}

TEST_F(Transcripts, NeedsALibraryWhoseConfigReads) {
  meeting("m1");
  // A library that can't be used gives exit 1, unlike a failed meeting, which leaves 0.
  EXPECT_EQ(transcripts_exit((env_.root() / "nowhere").string(), core::clock::system()), 1);
  const fs::path broken = env_.library_with("broken", "{");
  EXPECT_EQ(transcripts_exit(broken.string(), core::clock::system()), 1);
  EXPECT_TRUE(worked_.empty());
}

TEST_F(Transcripts, AMeetingWithoutARunLogIsStillWorked) {
  const Session s = meeting("m1");
  // A file where the log folder belongs: the run log cannot open.
  const fs::path log_dir = core::contract::layout::session_data(s.dir()) / "log";
  fs::remove_all(log_dir);
  spill(log_dir, "in the way");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(worked_, (std::vector<std::string>{"m1"}));
  // The blocking file must come through untouched: the run neither replaces it nor writes to it.
  EXPECT_EQ(slurp(log_dir), "in the way");
}

// --- the pace ------------------------------------------------------------------

struct FakeMachine {
  // Moves only when a test adds to it or the fake sleep does, so every duration in the log is
  // exact.
  again::Pacing::Instant now{};
  std::optional<fs::path> recording;
  bool behind = false;
  std::optional<std::pair<double, double>> cpu = std::pair{1.0, 0.25};
  std::vector<bool> priority;
  std::vector<fs::path> renewed;
  int sleeps = 0;

  // The hooks capture this machine by pointer: a test can change its fields mid-way and the pace
  // sees it, but the machine must outlive the pace.
  again::Pacing pacing() {
    again::Pacing p;
    p.now = [this] { return now; };
    p.find_recording = [this](const fs::path&) { return recording; };
    p.still_recording = [this](const fs::path&) { return recording.has_value(); };
    p.falling_behind = [this](const fs::path&) { return behind; };
    p.running_hot = [] { return false; };
    p.make_way = [this](bool lower) { priority.push_back(lower); };
    p.cpu_seconds = [this] { return cpu; };
    p.renew = [this](const fs::path& lock, const core::clock::Clock&) { renewed.push_back(lock); };
    // Advances the fake time by the requested span, so waiting costs no real time yet is still
    // counted as paused.
    p.sleep = [this](std::chrono::milliseconds d) {
      ++sleeps;
      now += d;
      if (sleeps == 3) behind = false;  // the recording catches up
    };
    return p;
  }
};

class Pace : public ::testing::Test {
 protected:
  Session meeting(const std::string& name) {
    return env_.meeting(lib_, name, "Weekly", "2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z", waiting_state());
  }
  Env env_;
  // Initialised from env_, which therefore has to be declared before it.
  fs::path lib_ = env_.library("lib", "en");
  FakeMachine machine_;
};

TEST_F(Pace, MadeWayCountsTheTimeSpentBesideARecording) {
  const Session s = meeting("m1");
  again::MakingWay way(lib_, lib_ / "transcripts.lock", core::clock::system(), machine_.pacing());
  // Set before the switch, so the first verdict is already make_way and the time aside counts from
  // the start.
  machine_.recording = lib_ / "other";
  way.switch_to(&s);
  EXPECT_EQ(way.last_verdict(), again::MakingWay::Verdict::make_way);
  EXPECT_EQ(machine_.priority, (std::vector<bool>{true}));
  // Beside a recording 8 threads shrink to 2; once the verdict is clear all 8 come back.
  EXPECT_EQ(way.threads(8), 2u);
  EXPECT_EQ(machine_.renewed, (std::vector<fs::path>{lib_ / "transcripts.lock", s.lock_path()}));

  // Within a second the verdict is reused; the recording ending shows after it.
  machine_.recording.reset();
  machine_.now += 500ms;
  EXPECT_EQ(way.keep_going(), again::MakingWay::Verdict::make_way);
  // Together with the 500 ms this makes 10 s since the switch: past the reuse of the verdict, but
  // too soon for another renewal of the two locks.
  machine_.now += 9500ms;
  EXPECT_EQ(way.keep_going(), again::MakingWay::Verdict::clear);
  EXPECT_EQ(machine_.priority, (std::vector<bool>{true, false}));
  EXPECT_EQ(way.threads(8), 8u);
  EXPECT_EQ(machine_.renewed.size(), 2u) << "renewed at most every 60 s";
  machine_.now += 20s;  // at full pace: not aside
  machine_.cpu = std::pair{3.5, 1.25};
  // Leaving the meeting writes the made_way line, so the log is read only afterwards.
  way.switch_to(nullptr);
  EXPECT_FALSE(way.has_current());

  const std::string log = run_log_text(s.dir());
  // Aside is 0.5 + 9.5 = 10 s, without the 20 s at full pace. The CPU figures are differences from
  // the switch: 3.5 - 1.0 = 2.50 and 1.25 - 0.25 = 1.00.
  EXPECT_NE(log.find("made_way aside_s=10.00 paused_s=0.00 cpu_s=2.50 background_cpu_s=1.00"), std::string::npos) << log;
}

TEST_F(Pace, CpuFiguresAreBothThereOrBothMissing) {
  const Session s = meeting("m1");
  machine_.cpu.reset();
  again::MakingWay way(lib_, lib_ / "transcripts.lock", core::clock::system(), machine_.pacing());
  way.switch_to(&s);
  machine_.cpu = std::pair{2.0, 1.0};  // readable again, but there is no baseline
  way.switch_to(nullptr);
  const std::string log = run_log_text(s.dir());
  // The newline right after paused_s shows that the line ends there, with no CPU fields.
  EXPECT_NE(log.find("made_way aside_s=0.00 paused_s=0.00\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("cpu_s"), std::string::npos) << log;
}

TEST_F(Pace, GoOnWaitsWhileARecordingFallsBehind) {
  const Session s = meeting("m1");
  again::MakingWay way(lib_, lib_ / "transcripts.lock", core::clock::system(), machine_.pacing());
  way.switch_to(&s);
  machine_.recording = lib_ / "other";
  machine_.behind = true;
  // Gets past the second in which the earlier verdict would be reused.
  machine_.now += 10s;
  way.go_on();
  EXPECT_EQ(machine_.sleeps, 3);
  // Three sleeps add up to 3.0 s, so each one lasts a second of fake time.
  EXPECT_EQ(way.paused_s(), 3.0);
  // The recording has caught up but is still running, so the verdict goes back to make_way, not
  // clear.
  EXPECT_EQ(way.last_verdict(), again::MakingWay::Verdict::make_way);
  const std::string log = run_log_text(s.dir());
  EXPECT_NE(log.find("paused why=behind"), std::string::npos) << log;
  EXPECT_NE(log.find("resumed"), std::string::npos) << log;
}

}  // namespace
