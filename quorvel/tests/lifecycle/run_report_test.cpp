// The finished-run report, its statistics sentence, and what Ctrl-C leaves
// once a command's own recorder has been asked to stop.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "../support/capture.hpp"
#include "contract/layout.hpp"
#include "contract/session/manifest.hpp"
#include "lifecycle/interrupted.hpp"
#include "lifecycle/losses.hpp"
#include "lifecycle/run_report.hpp"
#include "meeting_fixture.hpp"
#include "report/signals.hpp"

namespace {

using namespace meeting_fixture;
using core::json::Json;
using quorvel::strings::Lang;
using core::contract::session::Track;
using namespace std::chrono_literals;

// Each case feeds raw JSON text through stats_said and compares the whole sentence. In the first,
// rtf 0.5 is told as its inverse, 2.0x, a lag of 1.26 as 1.3s, 37.4 as 37% and 812.6 as 813 MB. A
// figure of the wrong type ("fast", null) counts as absent, and when no figure is left the
// sentence only says where the file is.
TEST(StatsSaid, FiguresByHowTheRunWent) {
  struct Case {
    const char* stats;
    bool stopped_early;
    std::string said;
  };
  const std::vector<Case> cases = {
      {R"({"rtf":0.5,"caption_lag_median_s":1.26,"avg_cpu_pct":37.4,"peak_rss_mb":812.6,"paced":true})", false,
       "2.0x faster than real time, captions 1.3s behind, CPU 37%, memory 813 MB. The rest is in S."},
      // Unpaced: no caption lag even when the file holds one; rtf 0 is said as 0.0x.
      {R"({"rtf":0,"caption_lag_median_s":1.2,"avg_cpu_pct":5})", false, "0.0x faster than real time, CPU 5%. The rest is in S."},
      {R"({"rtf":0.5,"caption_lag_median_s":1.2,"avg_cpu_pct":40,"peak_rss_mb":100,"paced":true})", true,
       "Stopped part way, so the speed and the caption lag don't apply; CPU 40%, memory 100 MB. The rest is in S."},
      {R"({"rtf":"fast","avg_cpu_pct":null})", false, "Timing and resource figures are in S."},
      {R"({"rtf":0.25})", true, "Stopped part way, so the speed and the caption lag don't apply; Timing and resource figures are in S."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quorvel::lifecycle::stats_said(Lang::en, Json::parse(c.stats), "S", c.stopped_early), c.said) << c.stats;
}

// Calls run_report inside the test process on meetings written to a temporary library, so the
// tests can compare its printed text and JSON directly.
class RunReport : public Library {
 protected:
  quorvel::cli::OutputContext ctx(bool json) const {
    quorvel::cli::OutputContext c;
    c.json = json;
    c.quiet = true;
    return c;
  }
  // The state is read back from disk, so a test has to write its meeting before calling this; a
  // meeting without a readable state can't be passed here.
  capture::Printed report(const Session& s, bool json, bool stats) {
    return capture::printed(
        [&] { quorvel::lifecycle::run_report(s, quorvel::strings::Cmd::of(lib), *s.read_state(), stats, ctx(json)); },
        scratch.root() / "printed");
  }
};

TEST_F(RunReport, WhatWasHeardChoosesTheFirstSentence) {
  State none = state(RunState::done);
  none.duration_s = 12;
  auto quiet = meeting("quiet", none);
  auto got = report(quiet, true, false).json();
  EXPECT_EQ(got["no_voice"], true);
  EXPECT_EQ(got["state"], "done");
  EXPECT_EQ(got["duration_s"], 12.0);
  // The keys are collected by iterating the object, so this pins their order as well as their
  // presence, and an extra key fails it too.
  const std::vector<std::string> keys = {"session", "path", "state", "utterances", "recognised", "speakers",
                                         "duration_s", "no_voice"};
  std::vector<std::string> order;
  for (auto it = got.begin(); it != got.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, keys);
  // A position of 0 means the output begins with this sentence, not merely that it holds it.
  EXPECT_EQ(report(quiet, false, false).out.find("This recording runs 12 seconds, no speech detected."), 0u);

  State heard = none;
  // Two utterances with none recognised is a different case from silence: speech was detected, so
  // the sentence changes and no_voice is left out of the JSON altogether, not set to false.
  heard.utterances = 2;
  auto unrecognised = meeting("heard", heard);
  const auto said = report(unrecognised, false, false).out;
  EXPECT_NE(said.find("but none of it was transcribed"), std::string::npos) << said;
  EXPECT_FALSE(report(unrecognised, true, false).json().contains("no_voice"));
  EXPECT_NE(said.find("This meeting is at " + unrecognised.dir().string() + "."), std::string::npos) << said;
}

TEST_F(RunReport, StatisticsOnRequestOnly) {
  State done = state(RunState::done);
  done.duration_s = 60;
  auto s = meeting("m", done);
  add_line(s, "l1", 1, 3, "hello there");
  // There is no peak_rss_mb and no paced flag here, so the sentence expected below has neither a
  // memory figure nor a caption lag.
  spill(s.log_dir() / "stats.json", R"({"rtf":0.5,"avg_cpu_pct":20})");
  const auto with = report(s, false, true).out;
  EXPECT_NE(with.find("2.0x faster than real time, CPU 20%. The rest is in " + (s.log_dir() / "stats.json").string()),
            std::string::npos)
      << with;
  EXPECT_EQ(report(s, true, true).json()["stats"]["avg_cpu_pct"], 20);
  // The file is still there; without the request it isn't reported.
  EXPECT_FALSE(report(s, true, false).json().contains("stats"));
  // Broken statistics say nothing about themselves.
  spill(s.log_dir() / "stats.json", "{not json");
  // A file that doesn't parse is treated like one that isn't there: the rest of the report is
  // still a valid JSON object, only without the stats key.
  EXPECT_FALSE(report(s, true, true).json().contains("stats"));
}

// Silence put in for audio that never arrived, speech the live transcription
// let go, and why the transcript stopped are said after what was recorded.
TEST_F(RunReport, WhatTheRecordingLostIsSaid) {
  State done = state(RunState::done);
  done.duration_s = 70;
  done.utterances = 4;
  done.recognised = 4;
  done.untranscribed_s = 31.6;
  done.error = "The transcript stopped here.";
  auto s = meeting("m", done);
  add_line(s, "l1", 1, 3, "hello there");
  core::contract::session::AudioManifest manifest;
  // The mic's two gaps add up to 35.2 seconds, told as 35. The system track's 30 seconds start at
  // the same position as the mic's first gap and aren't added on top, which would have given 65.
  manifest.quiet = {{Track::mic, 16000 * 20, 30.0}, {Track::mic, 16000 * 60, 5.2}, {Track::system, 16000 * 20, 30.0}};
  ASSERT_TRUE(s.write_manifest(manifest));
  const auto said = report(s, false, false).out;
  const auto filled = said.find("35 seconds of the recording is silence put in where no audio arrived.");
  const auto unheard = said.find("32 seconds of speech in the recording wasn't transcribed");
  const auto error = said.find("The transcript stopped here.");
  ASSERT_NE(filled, std::string::npos) << said;
  ASSERT_NE(unheard, std::string::npos) << said;
  ASSERT_NE(error, std::string::npos) << said;
  EXPECT_GT(filled, 0u) << said;  // after what was recorded
  EXPECT_LT(filled, unheard);
  EXPECT_LT(unheard, error);
  EXPECT_LT(error, said.find("This meeting is at"));
}

TEST_F(RunReport, LossesLeaveOutWhatIsNoLossOrIsSaidElsewhere) {
  using core::contract::session::StopReason;
  using quorvel::lifecycle::losses_said;
  struct Case {
    const char* what;
    RunState run;
    std::vector<Source> sources;
    std::optional<StopReason> stop;
    // Zero means that the manifest is written with no gap in it at all.
    double quiet_s;
    std::optional<double> untranscribed_s;
    std::optional<std::string> error;
    std::size_t sentences;
  };
  const std::vector<Case> cases = {
      {"the last blocks at a stop", RunState::done, {Source::mic}, {}, 0.9, 0.99, {}, 0},
      {"a second is told", RunState::done, {Source::mic}, {}, 1.0, 1.0, {}, 2},
      {"a file's stop tells its own reach", RunState::done, {Source::file}, StopReason::user, 0, 20.0, {}, 0},
      {"a failed meeting's error is its first sentence", RunState::failed, {Source::mic}, {}, 0, {}, "Broke.", 0},
      {"a crash's seal leaves a code there", RunState::done, {Source::mic}, StopReason::crash, 0, {}, "cannot_write", 0},
      {"a recording stopped by its transcript", RunState::done, {Source::mic}, {}, 0, {}, "Stopped.", 1},
  };
  // All the cases share one library, so each meeting needs a folder name of its own.
  int n = 0;
  for (const auto& c : cases) {
    State st = state(c.run);
    st.untranscribed_s = c.untranscribed_s;
    st.error = c.error;
    auto s = meeting("m" + std::to_string(n++), st, "Weekly", "2024-01-01T10:00:00Z", c.sources);
    // The stop reason belongs to meta.json, not to the state, so it is added by rewriting the meta
    // that meeting() has already written.
    auto meta = *s.read_meta();
    meta.stop_reason = c.stop;
    ASSERT_TRUE(s.write_meta(meta));
    core::contract::session::AudioManifest manifest;
    if (c.quiet_s > 0) manifest.quiet = {{Track::mic, 0, c.quiet_s}};
    ASSERT_TRUE(s.write_manifest(manifest));
    EXPECT_EQ(losses_said(Lang::en, s, *s.read_state()).size(), c.sentences) << c.what;
  }
  // Ninety seconds checks the split into minutes and seconds, 1 分 30 秒, as well as the Chinese
  // wording.
  State st = state(RunState::done);
  st.untranscribed_s = 90;
  auto zh = meeting("zh", st);
  EXPECT_EQ(losses_said(Lang::zh, zh, *zh.read_state()),
            std::vector<std::string>{"录音中有 1 分 30 秒的讲话没有转写：转写落后太多了。"});
}

// A child standing in for this command's own recorder.
pid_t recorder_child(bool ignores_term) {
  // The child runs no program of its own and must never return into the test runner, so it loops
  // on pause() until a signal ends it. By default SIGTERM does that; with `ignores_term` only
  // something like SIGKILL will.
  const pid_t kid = ::fork();
  if (kid == 0) {
    if (ignores_term) ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  // Not signalled before it ignores the signal.
  if (ignores_term) {
    // SigIgn is a hexadecimal mask of 16 digits in which signal n is bit n - 1. SIGTERM is 15, so
    // bit 14, or 0x4000, shows that the child has reached its signal() call. The 8 skipped
    // characters are the label and its tab.
    const auto ignoring = [&] {
      const std::string status = program_test::slurp("/proc/" + std::to_string(kid) + "/status");
      const auto at = status.find("SigIgn:\t");
      return at != std::string::npos && (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << (SIGTERM - 1)));
    };
    // Polls for about a second at most, 500 times 2 ms.
    for (int i = 0; i < 500 && !ignoring(); ++i) std::this_thread::sleep_for(2ms);
  }
  return kid;
}

// Runs stop_after_interrupt against a forked child in the recorder's place. The child never writes
// to the meeting, so what each test puts on disk beforehand, and whether the child ends when
// asked, decide the outcome.
class Interrupt : public RunReport {
 protected:
  void TearDown() override {
    // SIGKILL, because a child may be ignoring SIGTERM; waitpid then reaps it so that no zombie is
    // left behind.
    for (pid_t kid : kids) {
      ::kill(kid, SIGKILL);
      int status = 0;
      ::waitpid(kid, &status, 0);
    }
  }
  // A meeting its recorder finished after the user stopped it, with `lines` of which `recognised` were.
  Session stopped_by_the_user(std::uint64_t lines, std::uint64_t recognised) {
    State done = state(RunState::done);
    done.utterances = lines;
    done.recognised = recognised;
    auto s = meeting("m", done);
    auto meta = *s.read_meta();
    // This is what sets these meetings apart from one that ended by itself: with the user's stop
    // recorded the command exits 1 and reports "interrupted", without it the ordinary run report
    // is printed with exit 0.
    meta.stop_reason = core::contract::session::StopReason::user;
    EXPECT_TRUE(s.write_meta(meta));
    return s;
  }
  // Gives back the exit code along with both captured streams. exit_of is called inside the
  // capture, so anything printed while the result becomes an exit code is caught as well.
  std::pair<int, capture::Printed> stop(const Session& s, pid_t kid, bool json, bool stats = false) {
    int code = -1;
    auto printed = capture::printed(
        [&] {
          quorvel::cli::OutputContext c = ctx(json);
          // ctx() is quiet, but these tests also read the progress lines on standard error.
          c.quiet = false;
          quorvel::cli::Progress progress(c);
          code = quorvel::cli::exit_of(
              c, quorvel::lifecycle::stop_after_interrupt(quorvel::spawn::Recorder(static_cast<std::uint32_t>(kid)), s,
                                                          quorvel::strings::Cmd::of(lib), stats, progress, std::nullopt,
                                                          false, c));
        },
        scratch.root() / "printed");
    return {code, printed};
  }
  // Every child has to be added here as soon as it is forked, since TearDown ends only those
  // listed and a waiting child doesn't end by itself.
  std::vector<pid_t> kids;
};

TEST_F(Interrupt, AMeetingThatEndedByItselfGetsTheRunReport) {
  // Done, and with no stop reason set by the test: the meeting was already over when the interrupt
  // came.
  State done = state(RunState::done);
  done.duration_s = 5;
  auto s = meeting("m", done);
  const pid_t kid = recorder_child(false);
  kids.push_back(kid);
  auto [code, printed] = stop(s, kid, false);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(printed.out.find("This recording runs 5 seconds, no speech detected."), 0u) << printed.out;
}

TEST_F(Interrupt, WhatWasKeptIsReportedOnStandardOutput) {
  auto s = stopped_by_the_user(3, 2);
  const pid_t kid = recorder_child(false);
  kids.push_back(kid);
  auto [code, printed] = stop(s, kid, true);
  EXPECT_EQ(code, 1);
  const Json got = printed.json();
  EXPECT_EQ(got["error"], "interrupted");
  // Of 3 utterances 2 were recognised, so the sentence counts 2 lines and 1 more, while the
  // utterances field below keeps the full 3.
  EXPECT_EQ(got["fix"], "Stopped. The 2 transcribed lines are in " + s.dir().string() +
                            ", with 1 more where nothing was recognized.");
  EXPECT_EQ(got["state"], "done");
  EXPECT_EQ(got["stop_reason"], "user");
  EXPECT_EQ(got["utterances"], 3);
  // The first line promises nothing a further press would not do.
  EXPECT_EQ(printed.err.find("Stopping, "), 0u) << printed.err;
  EXPECT_EQ(printed.err.find("drop"), std::string::npos) << printed.err;
}

// With --stats the figures follow the report on standard output, and only
// without --json: one JSON object stays the whole answer.
TEST_F(Interrupt, TheFiguresFollowTheReportOfWhatWasKept) {
  auto s = stopped_by_the_user(2, 2);
  const fs::path stats = core::contract::layout::session_data(s.dir()) / "log" / "stats.json";
  // Opening an ofstream doesn't create missing folders, so this has to come first. The temporary
  // stream on the next line is closed at the end of its statement, before the command reads the
  // file.
  fs::create_directories(stats.parent_path());
  std::ofstream(stats) << R"({"audio_s": 4.0})";
  for (const bool json : {false, true}) {
    // Each pass needs a new child, because the previous one has already been asked to stop.
    const pid_t kid = recorder_child(false);
    kids.push_back(kid);
    auto [code, printed] = stop(s, kid, json, true);
    EXPECT_EQ(code, 1);
    if (json) {
      EXPECT_EQ(printed.json()["error"], "interrupted");
      // A single newline shows that the JSON object is the only thing on standard output, with no
      // line of figures after it.
      EXPECT_EQ(std::count(printed.out.begin(), printed.out.end(), '\n'), 1) << printed.out;
      continue;
    }
    const std::size_t first_end = printed.out.find('\n');
    ASSERT_NE(first_end, std::string::npos) << printed.out;
    EXPECT_EQ(printed.out.find("Stopped. "), 0u) << printed.out;
    // Everything after the first line must be exactly one more line, and it names the statistics
    // file.
    const std::string figures = printed.out.substr(first_end + 1);
    EXPECT_EQ(std::count(figures.begin(), figures.end(), '\n'), 1) << printed.out;
    EXPECT_NE(figures.find(stats.string()), std::string::npos) << printed.out;
  }
}

TEST_F(Interrupt, NothingKeptLeavesNoFolderOnceTheRecorderEnds) {
  // The state stays "recording" on disk with nothing transcribed. The recorder ending is what
  // allows the folder to be removed; the next test has the same kind of empty meeting with a
  // recorder that stays alive, and there the folder is kept.
  auto s = meeting("m", state(RunState::recording, std::nullopt, Detail::preparing));
  const pid_t kid = recorder_child(false);
  kids.push_back(kid);
  auto [code, printed] = stop(s, kid, false);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(printed.out, "Stopped before anything was transcribed. Nothing was kept.\n");
  EXPECT_FALSE(fs::exists(s.dir()));
}

TEST_F(Interrupt, ASecondPressStopsWaitingAndTheMeetingIsLeftToItsRecorder) {
  auto s = meeting("m", state(RunState::recording, std::nullopt, Detail::capturing));
  const pid_t kid = recorder_child(true);
  kids.push_back(kid);
  // The call to stop() stands for the first press. The second comes from this thread while stop()
  // is waiting, by calling note_interrupt directly, so no real signal is sent to the test process.
  std::thread press([] {
    std::this_thread::sleep_for(300ms);
    quorvel::cli::note_interrupt(SIGINT);
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto [code, printed] = stop(s, kid, false);
  // Joined before any check, since destroying a thread that is still joinable ends the whole
  // process.
  press.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // of the wait's 60
  EXPECT_EQ(code, 1);
  EXPECT_NE(printed.err.find("Stopped waiting. The meeting itself is unaffected. To check on it, run quorvel --library"),
            std::string::npos)
      << printed.err;
  EXPECT_EQ(printed.err.find("dropped"), std::string::npos) << printed.err;
  // The wording must not claim that nothing was kept: the recorder is still running and may still
  // be using the folder, so the message says where it is.
  EXPECT_EQ(printed.out, "Stopped before anything was transcribed. The meeting's folder is still at " +
                             s.dir().string() + ".\n");
  EXPECT_TRUE(fs::exists(s.dir()));
}

}  // namespace
