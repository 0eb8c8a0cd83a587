// `stop`, `stop --wait` and `stop --discard` run as processes: against a real
// recorder, a recorder killed with SIGKILL, and stand-in processes whose pids
// the meeting names.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "../recorder/recorder_fixture.hpp"
#include "contract/lock.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/transcript.hpp"
#include "json/strict.hpp"
#include "log/run_log.hpp"
#include "meeting_fixture.hpp"
#include "socket/protocol.hpp"
#include "socket/unix.hpp"
#include "support/children.hpp"
#include "support/log_text.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using core::json::Json;
using recorder_test::Recorder;
using recorder_test::wait_for;
using session::Detail;
using session::RunState;
using session::StopReason;
using meeting_fixture::add_line;
using meeting_fixture::dead_pid;
using meeting_fixture::spill;
using session::Source;
using session::State;

using test_support::has_line;
using test_support::slurp;

std::size_t count_of(const std::string& log, const std::string& event) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = log.find(" " + event + " ", at)) != std::string::npos; ++at) ++n;
  return n;
}


void set_state(const session::Session& s, const std::function<void(session::State&)>& edit) {
  ASSERT_TRUE(s.update_state(edit).has_value());
}

// A process that is no recorder of ours: its pid may be named but never signalled.
struct Stranger {
  pid_t pid = -1;
  Stranger() {
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Stranger() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  bool alive() const {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }
};

// ---- a recorder killed with SIGKILL ----

TEST(StopSealing, AKilledRecorderIsSeenStaleThenSealedWithItsAudioAndLines) {
  Recorder r;
  r.start(r.replay(30));
  ASSERT_TRUE(r.claimed()) << r.output() << r.log_text();
  ASSERT_TRUE(wait_for([&] { auto s = r.state(); return s && s->audio_s && *s->audio_s >= 2.0; }));
  ::kill(r.pid(), SIGKILL);
  EXPECT_EQ(r.wait_exit(), 128 + SIGKILL);
  const double audio_before = *r.state()->audio_s;

  // status sees it for what it is and changes none of its records.
  const fs::path data = r.meeting() / ".quorvel";
  const std::string state_before = slurp(data / "state.json");
  const std::string meta_before = slurp(data / "meta.json");
  auto [code, out] = r.command({"status", "--json"});
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(Json::parse(out)["state"], "recording-stale") << out;
  EXPECT_EQ(slurp(data / "state.json"), state_before);
  EXPECT_EQ(slurp(data / "meta.json"), meta_before);

  // Lines the recorder had written before it died.
  add_line(r.meeting_session(), "l1", 0.2, 1.0, "hello there");
  add_line(r.meeting_session(), "l2", 1.1, 1.9, "and welcome");

  std::tie(code, out) = r.command({"stop"});
  ASSERT_EQ(code, 0) << out << r.log_text();
  EXPECT_NE(out.find("stopped unexpectedly"), std::string::npos) << out;

  auto state = r.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, RunState::done);
  EXPECT_FALSE(state->pid);
  EXPECT_FALSE(state->detail);
  EXPECT_EQ(state->utterances, 2u);
  auto meta = r.meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->stop_reason, StopReason::crash);
  EXPECT_EQ(meta->status, "done");
  EXPECT_TRUE(meta->ended_at);
  auto lines = r.meeting_session().read_transcript();
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].id, "l1");
  EXPECT_EQ((*lines)[1].id, "l2");

  // The open segments came back, and the length counts them.
  auto manifest = r.meeting_session().read_manifest();
  ASSERT_TRUE(manifest && *manifest);
  double mic = 0;
  for (const auto& seg : (*manifest)->segments) {
    EXPECT_TRUE(fs::exists(r.app() / "audio" / r.meeting().filename() / seg.file)) << seg.file;
    if (seg.track == session::Track::mic) mic += seg.duration_s;
  }
  EXPECT_GE(mic, audio_before - 0.5);
  ASSERT_TRUE(state->duration_s);
  EXPECT_GE(*state->duration_s, mic - 0.01);

  const std::string log = r.log_text();
  EXPECT_TRUE(has_line(log, "segment_recovered")) << log;
  EXPECT_TRUE(has_line(log, "crashed", "at=")) << log;
  EXPECT_TRUE(has_line(log, "sealed", "stopped_by=crash")) << log;
  EXPECT_TRUE(has_line(log, "recognised_skipped", "why=no_models")) << log;

  // Sealed once: the meeting has ended.
  std::tie(code, out) = r.command({"stop", r.meeting().filename().string()});
  EXPECT_EQ(code, 3) << out;
  EXPECT_EQ(count_of(r.log_text(), "sealed"), 1u);
}

TEST(StopSealing, TwoSealersAtOnceSealOnce) {
  Recorder r;
  const auto& s = r.meeting_session();
  set_state(s, [](session::State& st) {
    st.state = RunState::recording;
    st.detail = Detail::capturing;
    st.pid = dead_pid();
    st.since = "2026-01-01T09:00:00Z";
  });
  add_line(s, "l1", 0, 2, "one line");
  const std::string lib = r.meeting().parent_path().string();
  const fs::path out1 = r.root() / "one.out", out2 = r.root() / "two.out";
  const pid_t one = r.spawn("", {"--library", lib, "stop"}, {}, out1);
  const pid_t two = r.spawn("", {"--library", lib, "stop"}, {}, out2);
  int s1 = 0, s2 = 0;
  ::waitpid(one, &s1, 0);
  ::waitpid(two, &s2, 0);
  std::vector<int> codes{WEXITSTATUS(s1), WEXITSTATUS(s2)};
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes[0], 0) << slurp(out1) << slurp(out2);
  // The other one met the sealing under way ("locked"), or, arriving while the
  // lock was held, found the meeting already saved once it was let go.
  const std::string refused = WEXITSTATUS(s1) == 0 ? slurp(out2) : slurp(out1);
  if (codes[1] == 7)
    EXPECT_NE(refused.find("being processed elsewhere"), std::string::npos) << refused;
  else
    EXPECT_EQ(codes[1], 3) << refused;
  EXPECT_EQ(count_of(r.log_text(), "sealed"), 1u) << r.log_text();
  EXPECT_EQ(count_of(r.log_text(), "crashed"), 1u) << r.log_text();
  EXPECT_EQ(r.state()->state, RunState::done);
}

TEST(StopSealing, NothingTranscribedEndsFailedAndOwesNothing) {
  Recorder r;
  const auto& s = r.meeting_session();
  set_state(s, [](session::State& st) {
    st.state = RunState::recording;
    st.detail = Detail::capturing;
    st.pid = dead_pid();
    st.error = "old";
  });
  // The last failure the recorder logged becomes the meeting's error.
  Recorder::write(r.run_log(), "2026-01-01T09:00:01Z failed error=first\n"
                               "2026-01-01T09:00:02Z failed which=x error=capture_failed\n"
                               "2026-01-01T09:00:03Z failed which=y\n");
  auto [code, out] = r.command({"stop", "--json"});
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(Json::parse(out)["state"], "failed") << out;
  auto state = r.state();
  EXPECT_EQ(state->state, RunState::failed);
  EXPECT_EQ(state->error, "capture_failed");
  EXPECT_TRUE(state->pending_intelligence.empty());
  EXPECT_EQ(r.meta()->status, "failed");
  // With --wait a meeting that failed is not reported as a success.
  set_state(s, [](session::State& st) {
    st.state = RunState::recording;
    st.detail = Detail::capturing;
    st.pid = dead_pid();
  });
  std::tie(code, out) = r.command({"stop", "--wait", "--json"});
  EXPECT_EQ(code, 1) << out;
  EXPECT_EQ(Json::parse(out)["error"], "failed") << out;
}

TEST(StopSealing, AnotherComputersMeetingIsNeverSealed) {
  Recorder r;
  auto meta = *r.meta();
  meta.device.name = "other-box";
  ASSERT_TRUE(r.meeting_session().write_meta(meta));
  set_state(r.meeting_session(), [](session::State& st) {
    st.state = RunState::recording;
    st.detail = Detail::capturing;
    st.pid = dead_pid();
  });
  const std::string before = slurp(r.meeting() / ".quorvel" / "state.json");
  auto [code, out] = r.command({"stop"});
  EXPECT_EQ(code, 7) << out;
  EXPECT_EQ(slurp(r.meeting() / ".quorvel" / "state.json"), before);
  EXPECT_FALSE(has_line(r.log_text(), "sealed"));
}

// ---- a live recorder ----

TEST(StopLive, SaysAtOnceThatTheStopWasTakenAndASecondStopIsRefused) {
  Recorder r;
  r.start(r.replay(30));
  ASSERT_TRUE(r.claimed()) << r.output();
  auto [code, out] = r.command({"stop", "--json"});
  ASSERT_EQ(code, 0) << out;
  const Json o = Json::parse(out);
  EXPECT_EQ(o["session"], r.meeting().filename().string());
  EXPECT_EQ(o["state"], "recording");
  // The detail of the last read that had one: usually the stop taken or a
  // finishing step, but a recorder quicker than the reads may have gone from
  // capturing to finishing between two of them.
  ASSERT_TRUE(o.contains("detail")) << out;
  const pid_t recorder = r.pid();
  EXPECT_EQ(r.wait_exit(), 0) << r.output();
  // The stop taken is in the run log for good, under the recorder's pid.
  EXPECT_TRUE(has_line(r.log_text(), "stopping", "pid=" + std::to_string(recorder))) << r.log_text();
  std::tie(code, out) = r.command({"stop", r.meeting().filename().string()});
  EXPECT_EQ(code, 3) << out;
  EXPECT_NE(out.find("already ended"), std::string::npos) << out;
  std::tie(code, out) = r.command({"stop"});
  EXPECT_EQ(code, 3) << out;
  EXPECT_NE(out.find("No meeting is recording."), std::string::npos) << out;
}

TEST(StopLive, WaitFollowsTheMeetingToDone) {
  Recorder r;
  r.start(r.replay(30));
  ASSERT_TRUE(r.claimed()) << r.output();
  auto [code, out] = r.command({"stop", "--wait", "--json"});
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(Json::parse(out)["state"], "done") << out;
  EXPECT_EQ(r.state()->state, RunState::done);
  EXPECT_EQ(r.wait_exit(), 0);
}

// ---- recorders that do not answer ----

class StopUnanswered : public meeting_fixture::Library {};

// Reads of a meeting's state.json by other processes, seen through inotify on
// its folder, so a test changes the state only after a waiting command has
// looked at it.
class StateReads {
 public:
  explicit StateReads(const fs::path& state) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), name_(state.filename()) {
    ::inotify_add_watch(fd_, state.parent_path().c_str(), IN_CLOSE_NOWRITE);
  }
  ~StateReads() { ::close(fd_); }
  StateReads(const StateReads&) = delete;
  StateReads& operator=(const StateReads&) = delete;

  // Forgets the reads seen so far (our own included).
  void forget() {
    alignas(inotify_event) char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
  }
  // True once state.json is read after the last forget, false at the deadline.
  bool next(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within * test_support::slowdown();
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && name_ == e->name) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return false;
  }

 private:
  int fd_;
  std::string name_;
};

// No socket and a pid of another program: nothing is signalled, and a stop
// not shown as taken is no success; a device change's "interrupted" is no stop.
TEST_F(StopUnanswered, AStopNotTakenEndsNonZeroAndSignalsNoStranger) {
  struct Case {
    Detail detail;
    int code;
  } cases[] = {{Detail::capturing, 1}, {Detail::interrupted, 1}, {Detail::preparing, 1}, {Detail::stopping, 0}};
  for (const auto& c : cases) {
    Stranger stranger;
    const std::string name = "m-" + std::string(session::word(c.detail));
    auto s = meeting(name, state(RunState::recording, static_cast<std::uint32_t>(stranger.pid), c.detail));
    SCOPED_TRACE(name);
    // A stop that an earlier recorder of this meeting took is not this one's.
    spill(s.log_dir() / "run.log", "2024-01-01T09:59:00Z stopping pid=" + std::to_string(dead_pid()) + "\n");
    const auto started = std::chrono::steady_clock::now();
    auto r = run({"stop", name, "--json"});
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    const Json o = json_of(r);
    if (c.code == 1) {
      EXPECT_EQ(o["error"], "recorder_not_answering");
      EXPECT_NE(o["fix"].get<std::string>().find("hasn't responded"), std::string::npos);
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    } else {
      EXPECT_EQ(o["detail"], "stopping");
    }
    EXPECT_TRUE(stranger.alive());
  }
}

// A stand-in recorder that takes the stop in the real order: the reply, its run
// log line and the detail `stopping`, then at once the live worker's
// "interrupted" over the detail, still recording long after the stop's wait.
TEST_F(StopUnanswered, AStopTakenStaysTakenWhenTheWorkerWritesOverTheDetail) {
  Stranger recorder;
  const auto pid = static_cast<std::uint32_t>(recorder.pid);
  auto s = meeting("m", state(RunState::recording, pid, Detail::capturing));
  const auto path = quorvel::socket::path_in(scratch.app(), "m");
  ASSERT_TRUE(path);
  fs::create_directories(path->parent_path());
  auto listener = quorvel::socket::unix::Listener::open_at(*path);
  ASSERT_TRUE(listener) << listener.error().message();
  std::jthread serve([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto fd = listener->accept()) {
        quorvel::socket::unix::set_limits(*fd, std::chrono::milliseconds(500), std::nullopt);
        (void)quorvel::socket::unix::read_line(*fd);
        (void)quorvel::socket::unix::write_all(*fd, quorvel::socket::Reply::done().line());
        ::close(*fd);
        if (auto log = core::log::RunLog::open(s.dir()))
          log->event(core::clock::system(), "stopping", {{"pid", core::log::Value::count(pid)}});
        (void)s.update_state([](State& st) { st.detail = Detail::stopping; });
        (void)s.update_state([](State& st) { st.detail = Detail::interrupted; });
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto r = run({"stop", "m"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Recording has stopped, and the meeting is being processed."), std::string::npos)
      << r.out << r.err;
  // The stand-in's last write may come after the command's exit.
  serve.request_stop();
  serve.join();
  EXPECT_EQ(s.read_state()->detail, Detail::interrupted);
  EXPECT_TRUE(recorder.alive());
}

// A full disk, as the file size limit makes it for one command: the stop that
// cannot write fails, and leaves the meeting for the next stop to seal.
TEST_F(StopUnanswered, AStopThatCannotWriteLeavesTheMeetingToTheNextStop) {
  auto s = meeting("m", state(RunState::recording, dead_pid(), Detail::capturing));
  add_line(s, "l1", 0, 2, "one line");
  const pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(100);
    ::_exit(run({"stop", "m"}).code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_FALSE(fs::exists(s.lock_path()));
  EXPECT_EQ(s.read_state()->state, RunState::recording);

  auto r = run({"stop", "m", "--json"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(json_of(r)["state"], "done") << r.out;
  EXPECT_EQ(s.read_state()->state, RunState::done);
}

// The notes are part of closing the meeting: a seal that cannot write them
// fails like any other write and leaves the meeting to the next stop.
TEST_F(StopUnanswered, ASealThatCannotWriteTheNotesLeavesTheMeetingToTheNextStop) {
  auto s = meeting("m", state(RunState::recording, dead_pid(), Detail::capturing));
  add_line(s, "l1", 0, 2, "one line");
  const fs::path card = s.dir() / "meeting.md";
  fs::remove(card);
  fs::create_directories(card / "in_the_way");

  auto r = run({"stop", "m", "--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(s.read_state()->state, RunState::done);
  EXPECT_FALSE(fs::exists(s.lock_path()));

  fs::remove_all(card);
  r = run({"stop", "m", "--json"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(s.read_state()->state, RunState::done);
  EXPECT_TRUE(fs::is_regular_file(card));
}

TEST_F(StopUnanswered, WaitEndsNonZeroWhenTheMeetingFails) {
  Stranger stranger;
  auto s = meeting("m", state(RunState::recording, static_cast<std::uint32_t>(stranger.pid), Detail::stopping));
  StateReads reads(s.state_path());
  const pid_t kid = scratch.start({"--library", lib.string(), "stop", "m", "--wait", "--json"},
                                  {"QUORVEL_DEVICE_NAME=" + meeting_fixture::device});
  ASSERT_TRUE(reads.next(std::chrono::seconds(20))) << "stop never read the state";
  ASSERT_TRUE(s.update_state([](State& st) { st.state = RunState::finalizing; st.detail = Detail::writing; }));
  reads.forget();
  ASSERT_TRUE(reads.next(std::chrono::seconds(20))) << "stop read the state only once";
  ASSERT_TRUE(s.update_state([](State& st) {
    st.state = RunState::failed;
    st.detail.reset();
  }));
  auto r = scratch.wait(kid);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(json_of(r)["error"], "failed") << r.out;
  EXPECT_TRUE(stranger.alive());
}

TEST_F(StopUnanswered, ALockHeldElsewhereIsLocked) {
  Stranger stranger;
  auto s = meeting("m", state(RunState::recording, dead_pid(), Detail::capturing));
  core::contract::lock::LockFile holder{static_cast<std::uint32_t>(stranger.pid), core::contract::lock::host_name(),
                                        core::clock::iso(core::clock::system().now())};
  spill(s.lock_path(), holder.to_json());
  auto r = run({"stop", "m"});
  EXPECT_EQ(r.code, 7) << r.out << r.err;
  EXPECT_NE(r.err.find("being processed elsewhere"), std::string::npos) << r.err;
  EXPECT_EQ(s.read_state()->state, RunState::recording);
}

// Neither a lock file its writer left empty nor a recorder that has ended
// but is not reaped yet keeps a stop from sealing the meeting.
TEST_F(StopUnanswered, AnEmptyLockAndAnUnreapedRecorderHoldNothing) {
  const pid_t unreaped = test_support::zombie();
  ASSERT_GT(unreaped, 0);
  struct Case {
    const char* name;
    std::uint32_t pid;
    bool empty_lock;
  } cases[] = {
      {"empty-lock", dead_pid(), true},
      {"unreaped", static_cast<std::uint32_t>(unreaped), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = meeting(c.name, state(RunState::recording, c.pid, Detail::capturing));
    if (c.empty_lock) spill(s.lock_path(), "");
    auto r = run({"stop", c.name});
    EXPECT_NE(r.code, 7) << r.out << r.err;
    EXPECT_EQ(r.err.find("being processed elsewhere"), std::string::npos) << r.err;
    EXPECT_NE(s.read_state()->state, RunState::recording);
  }
  ::waitpid(unreaped, nullptr, 0);
}

// ---- discarding a transcription ----

class Discard : public meeting_fixture::Library {
 protected:
  fs::path trash = scratch.root() / "trash";
  program_test::Outcome discard(std::vector<std::string> args) {
    args.insert(args.begin(), {"stop", "--discard"});
    return run(args, {"QUORVEL_TRASH_DIR=" + trash.string()});
  }
};

TEST_F(Discard, AnUnfinishedTranscriptionGoesToTheTrashAndItsFileStays) {
  const fs::path source = scratch.root() / "talk.wav";
  spill(source, "RIFF....WAVEfmt not really audio");
  const std::string source_bytes = slurp(source);
  Stranger stranger;
  auto s = meeting("t", state(RunState::recording, static_cast<std::uint32_t>(stranger.pid), Detail::capturing),
                   "Talk", "2024-01-01T10:00:00Z", {Source::file});
  add_line(s, "l1", 0, 2, "partial words");
  const fs::path audio = scratch.app() / "audio" / "t";
  spill(audio / "mic-0001.wav", "x");
  auto r = discard({"t", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(json_of(r), Json::parse(R"({"session":"t","discarded":true})"));
  EXPECT_FALSE(fs::exists(lib / "t"));
  EXPECT_FALSE(fs::exists(audio));
  EXPECT_TRUE(fs::exists(trash / "t" / ".quorvel" / "meta.json"));
  EXPECT_TRUE(has_line(slurp(trash / "t" / ".quorvel" / "log" / "run.log"), "discarded"));
  EXPECT_EQ(slurp(source), source_bytes);
  EXPECT_TRUE(stranger.alive());  // another program's pid is never signalled
}

TEST_F(Discard, RefusesWhatIsNoUnfinishedTranscription) {
  State done = state(RunState::done);
  meeting("rec", state(RunState::recording, dead_pid(), Detail::capturing));
  meeting("rec-over", done);
  meeting("file-over", done, "F", "2024-01-01T10:00:00Z", {Source::file});
  struct Case {
    std::string name;
    int code;
    std::string error;
    std::string words;
  } cases[] = {
      {"rec", 2, "usage", "This meeting was recorded; end and save it"},
      {"rec-over", 2, "usage", "has already ended. To delete it, run"},
      {"file-over", 3, "nothing_recording", "already been transcribed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = discard({c.name, "--json"});
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    const Json o = json_of(r);
    EXPECT_EQ(o["error"], c.error);
    EXPECT_NE(o["fix"].get<std::string>().find(c.words), std::string::npos) << o.dump();
    EXPECT_TRUE(fs::exists(lib / c.name));
  }
  EXPECT_FALSE(fs::exists(trash));
}

TEST_F(Discard, AnEmptyLibraryHasNothingToDiscard) {
  auto r = discard({});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("No recording is being transcribed."), std::string::npos) << r.err;
}

}  // namespace
