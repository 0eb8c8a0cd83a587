#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "../support/models.hpp"
#include "contract/session/manifest.hpp"
#include "contract/view/meeting_view.hpp"
#include "models/manifest.hpp"
#include "recorder_fixture.hpp"
#include "support/children.hpp"
#include "support/files.hpp"
#include "support/lines.hpp"
#include "support/stand_in.hpp"
#include "support/log_text.hpp"

namespace {

using namespace recorder_test;
using quorvel::socket::Reply;
using quorvel::socket::Request;
using session::RunState;

using test_support::has_line;

// What a finished recording must leave: done with its end time and stop
// reason, a manifest whose digests match its files, the claim and socket gone.
void expect_sealed(const Recorder& r, std::optional<session::StopReason> reason, const std::string& socket_path) {
  auto meta = r.meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, "done");
  EXPECT_TRUE(meta->ended_at.has_value());
  EXPECT_EQ(meta->stop_reason, reason);
  auto state = r.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, RunState::done);
  EXPECT_FALSE(state->pid);
  EXPECT_FALSE(state->control_socket);
  EXPECT_FALSE(fs::exists(socket_path));
  auto manifest = r.meeting_session().read_manifest();
  ASSERT_TRUE(manifest && *manifest);
  ASSERT_FALSE((*manifest)->segments.empty());
  for (const auto& seg : (*manifest)->segments) {
    const fs::path file = r.app() / "audio" / r.meeting().filename() / seg.file;
    auto digest = core::models::manifest::sha256_file(file);
    ASSERT_TRUE(digest) << file;
    EXPECT_EQ(*digest, seg.sha256) << file;
  }
  // The notes, in the library's language, name the meeting.
  EXPECT_NE(program_test::slurp(r.meeting() / "meeting.md").find("Weekly sync"), std::string::npos)
      << program_test::slurp(r.meeting() / "meeting.md");
}

// The first line the recorder's socket answers `request` with, newline kept; nothing when none comes in 5 s.
std::optional<std::string> first_line(const std::string& socket_path, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  auto line = quorvel::socket::unix::read_line(fd);
  ::close(fd);
  return line;
}

TEST(RecorderProcess, ClaimsServesAndStopsOnRequest) {
  Recorder r;
  r.start(r.replay(30));
  ASSERT_TRUE(r.claimed()) << r.output() << r.log_text();
  auto meta = r.meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, "recording");
  EXPECT_EQ(meta->sources, (std::vector{session::Source::mic, session::Source::system}));
  const std::string socket_path = *r.state()->control_socket;
  EXPECT_EQ(fs::status(socket_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(r.ask(Request::ping()), Reply::done());
  EXPECT_EQ(r.ask(Request::view()), Reply::done());
  EXPECT_EQ(r.ask(Request::mic(false)), Reply::done());
  EXPECT_TRUE(wait_for([&] { auto s = r.state(); return s && !s->mic_off.empty() && !s->mic_off.back().to_s; }));
  EXPECT_EQ(r.ask(Request::mic(true)), Reply::done());
  EXPECT_EQ(r.ask(Request::pause(true)), Reply::done());
  EXPECT_TRUE(wait_for([&] { auto s = r.state(); return s && s->detail == session::Detail::paused; }));
  EXPECT_EQ(r.ask(Request::pause(true)), Reply::done());  // twice: nothing changes
  EXPECT_EQ(r.ask(Request::pause(false)), Reply::done());
  auto state = r.state();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->paused.size(), 1u);
  EXPECT_TRUE(state->paused[0].to_s);
  ASSERT_EQ(state->mic_off.size(), 1u);
  EXPECT_GE(*state->mic_off[0].to_s, state->mic_off[0].from_s);

  // A line that is no request gets its refusal; without a caption model there are no captions.
  auto junk = first_line(socket_path, "{\"do\":\"dance\"}\n");
  ASSERT_TRUE(junk);
  EXPECT_NE(junk->find("\"ok\":false"), std::string::npos);
  EXPECT_EQ(first_line(socket_path, "{\"do\":\"preview\"}\n"), "{\"ok\":false,\"error\":\"no_preview\"}\n");

  EXPECT_EQ(r.ask(Request::stop()), Reply::done());
  EXPECT_EQ(r.wait_exit(), 0) << r.output();
  expect_sealed(r, session::StopReason::user, socket_path);
  const std::string log = r.log_text();
  for (const char* e : {"start", "socket", "permission", "capture", "mic_off", "mic_on", "pause", "resume", "pipeline"})
    EXPECT_TRUE(has_line(log, e)) << e << "\n" << log;
  // The library names no recogniser: the one the models default to.
  const auto* models = core::models::manifest::builtin();
  ASSERT_TRUE(models && models->default_recognizer());
  EXPECT_TRUE(has_line(log, "start", "recognizer=" + std::string(*models->default_recognizer()) + " ")) << log;
  EXPECT_TRUE(has_line(log, "sealed", "stopped_by=stop")) << log;
  EXPECT_TRUE(has_line(log, "sealed", "route=socket")) << log;
}

// Finishing inside the recorder: the lock, sealing, finalising (skipped
// without models, which the tests do not install), enrolment, the notes,
// done; the transcript it owes is kept for later.
TEST(RecorderProcess, FinishesAStoppedRecordingWithoutModels) {
  Recorder r;
  r.start(r.replay(30), {"--source", "both", "--stats"});
  ASSERT_TRUE(r.claimed()) << r.output() << r.log_text();
  ASSERT_TRUE(wait_for([&] { return r.state()->audio_s.value_or(0.0) >= 1.0; }));
  const std::string socket_path = *r.state()->control_socket;
  EXPECT_EQ(r.ask(Request::stop()), Reply::done());
  EXPECT_EQ(r.wait_exit(), 0) << r.output();
  expect_sealed(r, session::StopReason::user, socket_path);

  const std::string log = r.log_text();
  // Finishing's events, in order.
  std::size_t at = 0;
  for (const char* e : {" no_recognition why=model_missing", " pipeline ", " step detail=sealing",
                        " finalized tried=0 recognised=0 replaced=0 kept=0 seats=0 slots_full=none held_for_count=0 "
                        "too_short=0 turns=0 moved=0 speakers=0 skipped=no_models speakers_hint=none took_s=0.00",
                        " recognised_skipped why=no_models", " step detail=enrolling", " step detail=writing",
                        " sealed utterances=0 recognised=0 speakers=0 audio_s="}) {
    const auto found = log.find(e, at);
    ASSERT_NE(found, std::string::npos) << e << "\n" << log;
    at = found;
  }
  EXPECT_TRUE(has_line(log, "sealed", "stopped_by=stop route=socket sig=- segments=2")) << log;
  EXPECT_FALSE(has_line(log, "intelligence_started")) << log;
  EXPECT_FALSE(has_line(log, "retranscribe_started")) << log;

  auto state = r.state();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->detail);
  EXPECT_GE(state->audio_s.value_or(0.0), 1.0);
  EXPECT_GE(state->duration_s.value_or(0.0), state->audio_s.value_or(0.0) - 0.2);
  ASSERT_EQ(state->pending_transcription.size(), 1u);  // owed until the models arrive
  EXPECT_TRUE(state->pending_intelligence.empty());
  // Nothing collects statistics without a recogniser.
  EXPECT_FALSE(fs::exists(r.meeting() / ".quorvel" / "log" / "stats.json"));
  EXPECT_TRUE(fs::exists(r.meeting_session().transcript_path()));
}

// A broken model does not stop a live recording either: the meeting is kept
// and its transcript owed as a broken model's, not a missing one's.
TEST(RecorderProcess, RecordsWithABrokenModelAndOwesItsTranscript) {
  Recorder r;
  ASSERT_TRUE(program_test::install_models_but(r.app(), "3dspeaker"));
  for (const auto& model : fs::directory_iterator(program_test::installed_models() / "models")) {
    if (!model.path().filename().string().starts_with("3dspeaker")) continue;
    // Every file of the speaker model there, none of its pinned length.
    const fs::path broken = r.app() / "models" / model.path().filename();
    fs::create_directories(broken);
    for (const auto& file : fs::directory_iterator(model.path()))
      test_support::spill(broken / file.path().filename(), "x");
  }
  r.start(r.replay(30), {"--source", "both"});
  ASSERT_TRUE(r.claimed()) << r.output() << r.log_text();
  ASSERT_TRUE(wait_for([&] { return r.state()->audio_s.value_or(0.0) >= 1.0; }));
  EXPECT_EQ(r.ask(Request::stop()), Reply::done());
  EXPECT_EQ(r.wait_exit(), 0) << r.output();

  EXPECT_TRUE(has_line(r.log_text(), "no_recognition", "why=model_broken")) << r.log_text();
  auto state = r.state();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->pending_transcription.size(), 1u);
  EXPECT_EQ(state->pending_transcription[0].why, session::TranscriptionGap::model_broken);
}

// With the models installed the caption model runs beside the recording:
// subscribers are taken, and each track's captions are decoded to its end.
// The recorder loads its models before it captures, and on a loaded machine
// that takes many seconds: the replay outlasts the waits by far, so that the
// recording is still going when the test stops it, and the waits are
// deadlines long enough for such a machine.
TEST(RecorderProcess, CaptionsTheRecordingWithTheCaptionModelInstalled) {
  Recorder r;
  ASSERT_TRUE(program_test::install_models(r.app()));
  r.start(r.replay(300));
  ASSERT_TRUE(r.claimed(std::chrono::seconds(120))) << r.output() << r.log_text();
  const std::string socket_path = *r.state()->control_socket;
  ASSERT_TRUE(wait_for([&] { return has_line(r.log_text(), "preview", "on=1 load_ms="); }, std::chrono::seconds(120)))
      << r.log_text();
  EXPECT_EQ(first_line(socket_path, "{\"do\":\"preview\"}\n"), "{\"ok\":true}\n");
  ASSERT_TRUE(wait_for([&] { return r.state()->audio_s.value_or(0.0) >= 2.0; }, std::chrono::seconds(60)));
  EXPECT_EQ(r.ask(Request::stop()), Reply::done());
  EXPECT_EQ(r.wait_exit(std::chrono::seconds(180)), 0) << r.output();
  expect_sealed(r, session::StopReason::user, socket_path);
  const std::string log = r.log_text();
  EXPECT_FALSE(has_line(log, "preview", "on=false")) << log;
  EXPECT_FALSE(has_line(log, "preview", "on=0")) << log;
  // Both tracks fed, mic first, each with a second or more of audio.
  const auto mic = log.find(" preview_decoded track=mic audio_s=");
  const auto system = log.find(" preview_decoded track=system audio_s=");
  ASSERT_NE(mic, std::string::npos) << log;
  ASSERT_NE(system, std::string::npos) << log;
  EXPECT_LT(mic, system);
  for (auto at : {mic, system}) {
    const auto value = log.substr(log.find("audio_s=", at) + 8);
    EXPECT_GE(std::stod(value), 1.0) << log;
  }
}

TEST(RecorderProcess, EndsThroughTheSignalRoute) {
  for (int sig : {SIGTERM, SIGINT}) {
    Recorder r;
    r.start(r.replay(30));
    ASSERT_TRUE(r.claimed()) << r.output();
    const std::string socket_path = *r.state()->control_socket;
    ::kill(r.pid(), sig);
    EXPECT_EQ(r.wait_exit(), 0) << r.output();
    expect_sealed(r, session::StopReason::user, socket_path);
    EXPECT_TRUE(has_line(r.log_text(), "sealed", "route=signal sig=" + std::to_string(sig))) << r.log_text();
  }
}

TEST(RecorderProcess, EndsAtItsDeadlineAndWhenTheReplayRunsOut) {
  Recorder until;
  until.start(until.replay(30), {"--source", "both", "--until", "+2s"});
  ASSERT_TRUE(until.claimed());
  const std::string socket_path = *until.state()->control_socket;
  EXPECT_EQ(until.wait_exit(std::chrono::seconds(15)), 0) << until.output();
  expect_sealed(until, session::StopReason::scheduled, socket_path);
  EXPECT_TRUE(has_line(until.log_text(), "sealed", "stopped_by=until route=- sig=-")) << until.log_text();

  Recorder ran_out;
  ran_out.start(ran_out.replay(2));
  EXPECT_EQ(ran_out.wait_exit(std::chrono::seconds(15)), 0) << ran_out.output();
  auto meta = ran_out.meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, "done");
  EXPECT_FALSE(meta->stop_reason);
}

// The audio folder's disk is read first, then the library's, which can be
// another disk and takes the manifest, the transcript and the notes.
TEST(RecorderProcess, EndsWhenTheDiskRunsLow) {
  struct Case {
    const char* readings;
    const char* said;
  };
  const Case cases[] = {{"499999999", "free_mb=499"}, {"900000000,100", "free_mb=0"}};
  for (const auto& c : cases) {
    Recorder r;
    r.start(r.replay(30), {"--source", "both"}, {std::string("QUORVEL_FREE_BYTES=") + c.readings});
    ASSERT_TRUE(r.claimed());
    EXPECT_EQ(r.wait_exit(std::chrono::seconds(20)), 0) << c.readings << r.output();
    auto meta = r.meta();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->stop_reason, session::StopReason::disk) << c.readings;
    EXPECT_TRUE(has_line(r.log_text(), "disk_low", c.said)) << r.log_text();
  }
}

// Audio that never arrived is filled with silence on the meeting's clock,
// kept in the manifest, and said by status.
TEST(RecorderProcess, SilenceFilledInForLostAudioIsSaid) {
  Recorder r;
  r.start(r.replay(30, "#hands-over-nothing=2-7"));
  ASSERT_TRUE(r.claimed());
  ASSERT_TRUE(wait_for([&] { return r.state()->audio_s.value_or(0.0) >= 9.0; }, std::chrono::seconds(20)));
  EXPECT_EQ(r.ask(Request::stop()), Reply::done());
  EXPECT_EQ(r.wait_exit(), 0) << r.output();
  // Five seconds handed over nothing; a busy recorder may see the audio come
  // back later still, and fills what its own log says it filled.
  const std::string log = r.log_text();
  const auto at = log.find(" track_resumed track=mic ");
  ASSERT_NE(at, std::string::npos) << log;
  const auto filled_at = log.find("filled_s=", at);
  ASSERT_NE(filled_at, std::string::npos) << log;
  const double filled = std::stod(log.substr(filled_at + 9));
  EXPECT_GE(filled, 4.9) << log;
  const auto [code, said] = r.command({"status", r.meeting().filename().string()});
  EXPECT_EQ(code, 0) << said;
  EXPECT_NE(said.find(" of the recording is silence put in where no audio arrived."), std::string::npos) << said;
}

TEST(RecorderProcess, RefusedSetUpsMarkTheMeetingFailed) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--source", "MIC"}, 2, "source_not_available"},
      {{"--source", "file:"}, 2, "source_not_available"},
      {{"--source", "mic,system"}, 2, "source_not_available"},
      {{"--source", "both", "--until", "2020-01-01 10:00"}, 2, "bad_until"},
      {{"--source", "both", "--until", "soon"}, 2, "bad_until"},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.start(r.replay(2), c.args);
    EXPECT_EQ(r.wait_exit(), c.code) << c.args[1];
    auto meta = r.meta();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->status, "failed");
    auto state = r.state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, RunState::failed);
    EXPECT_TRUE(state->error.has_value());
    EXPECT_FALSE(state->pid);
    EXPECT_TRUE(has_line(r.log_text(), "failed", "error=" + c.error)) << r.log_text();
  }
}

TEST(RecorderProcess, APathThatIsNoMeetingTouchesNothing) {
  Recorder r;
  const fs::path elsewhere = r.root() / "not-a-meeting";
  fs::create_directories(elsewhere);
  const pid_t pid = r.launch(r.replay(1), {"--source", "both"}, {}, r.root() / "out", elsewhere);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(r.meta()->status, "idle");
}

TEST(RecorderProcess, ASecondRecorderNeverTakesOverTheLiveOne) {
  Recorder r;
  r.start(r.replay(30));
  ASSERT_TRUE(r.claimed());
  const auto first = r.state();
  const pid_t second = r.launch(r.replay(30), {"--source", "both"}, {}, r.root() / "second.out");
  int status = 0;
  ASSERT_TRUE(wait_for([&] { return ::waitpid(second, &status, WNOHANG) == second; }));
  EXPECT_EQ(WEXITSTATUS(status), 7) << program_test::slurp(r.root() / "second.out");
  EXPECT_TRUE(fs::exists(*first->control_socket));
  EXPECT_EQ(r.ask(Request::ping()), Reply::done());
  EXPECT_EQ(r.state()->pid, first->pid);
  EXPECT_EQ(r.meta()->status, "recording");
  EXPECT_EQ(r.ask(Request::stop()), Reply::done());
  EXPECT_EQ(r.wait_exit(), 0);
}

TEST(RecorderProcess, AFloodOfSilentClientsNeverStarvesTheRecording) {
  Recorder r;
  r.start(r.replay(30));
  ASSERT_TRUE(r.claimed());
  const std::string socket_path = *r.state()->control_socket;
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) idle.push_back(fd);
  }
  // Each silent client costs its 200 ms read limit, a few per turn: the audio keeps moving meanwhile.
  const double before = r.state()->audio_s.value_or(0.0);
  EXPECT_TRUE(wait_for([&] { return r.state()->audio_s.value_or(0.0) >= before + 2.0; }));
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(r.ask(Request::stop()), Reply::done());
  EXPECT_EQ(r.wait_exit(), 0);
}

// A client that sends its request a byte at a time is cut off at the
// request's deadline, and meanwhile another client is answered at once.
TEST(RecorderProcess, ATricklingClientNeitherHoldsTheRequestNorTheRecorder) {
  Recorder r;
  r.start(r.replay(30));
  ASSERT_TRUE(r.claimed());
  const std::string socket_path = *r.state()->control_socket;
  int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto connected = Clock::now();
  const std::string request = quorvel::socket::encode(Request::ping());
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> quit{false};
  std::thread trickle([&] {
    for (char c : request) {
      if (quit || ::send(slow, &c, 1, MSG_NOSIGNAL) != 1) return;
      ++sent;
      // A byte every two seconds: the whole request would take half a minute.
      for (int i = 0; i < 200 && !quit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ASSERT_TRUE(wait_for([&] { return sent >= 1; }));
  const auto asked = Clock::now();
  EXPECT_EQ(r.ask(Request::ping()), Reply::done());
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(10));  // not after the slow one's last byte
  // The slow one gets its refusal, or its end, well before its last byte would come.
  pollfd p{slow, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 15000), 1);
  const auto cut = Clock::now() - connected;
  EXPECT_LT(cut, std::chrono::seconds(15));
  char buf[256];
  const ssize_t n = ::read(slow, buf, sizeof buf);
  if (n > 0) {
    EXPECT_NE(std::string(buf, static_cast<std::size_t>(n)).find("\"ok\":false"), std::string::npos);
  }
  EXPECT_LT(sent.load(), request.size());
  quit = true;
  trickle.join();
  ::close(slow);
  EXPECT_EQ(r.ask(Request::stop()), Reply::done());
  EXPECT_EQ(r.wait_exit(), 0);
}

// Killed outright, the recorder stays a zombie until its parent (this test)
// reaps it; the next status already reads it as gone.
TEST(RecorderProcess, AKilledRecorderReadsAsGoneAtTheNextStatus) {
  Recorder r;
  r.start(r.replay(30));
  ASSERT_TRUE(r.claimed());
  ASSERT_EQ(::kill(r.pid(), SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(r.pid()), &info, WEXITED | WNOWAIT), 0);
  const auto [code, out] = r.command({"status", r.meeting().filename().string(), "--json"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("recording-stale"), std::string::npos) << out;
}

// A socket file bound at `path`; closed unless it should listen.
int socket_at(const fs::path& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  }
  ::close(fd);
  return -1;
}

void backdate(const fs::path& path, int seconds) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Killed recorders leave their sockets in the run folder; the next recorder
// sweeps those nobody listens on, and nothing else.
TEST(RecorderProcess, SweepsTheSocketsOfKilledRecorders) {
  Recorder r;
  const fs::path run = r.app() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  // An earlier meeting of the library whose recorder was killed mid-recording.
  session::Meta meta = *r.meta();
  session::State crashed;
  crashed.state = RunState::recording;
  const pid_t dead = test_support::in_child([] { return 0; });
  ::waitpid(dead, nullptr, 0);
  crashed.pid = static_cast<std::uint32_t>(dead);
  const std::string old_id = "20251231-0900-weekly-sync-cd34";
  ASSERT_TRUE(session::Session::create(r.meeting().parent_path(), old_id, meta, crashed));
  struct Left {
    std::string name;
    bool listening;
    bool old;
    bool swept;
  };
  const Left left[] = {
      {old_id + ".sock", false, true, true},
      {"0123456789abcdef.sock", false, true, true},
      {"fedcba9876543210.sock", true, true, false},   // someone listens
      {"00112233445566ff.sock", false, false, false},  // too young to judge
      {"notes.sock", false, true, false},              // names no recorder
  };
  std::vector<int> listeners;
  for (const auto& l : left) {
    if (int fd = socket_at(run / l.name, l.listening); fd >= 0) listeners.push_back(fd);
    if (l.old) backdate(run / l.name, 120);
  }
  r.start(r.replay(30));
  ASSERT_TRUE(r.claimed()) << r.output() << r.log_text();
  for (const auto& l : left) EXPECT_EQ(fs::exists(fs::symlink_status(run / l.name)), !l.swept) << l.name;
  EXPECT_TRUE(fs::exists(*r.state()->control_socket));
  for (int fd : listeners) ::close(fd);
  EXPECT_EQ(r.ask(Request::stop()), Reply::done());
  EXPECT_EQ(r.wait_exit(), 0);
}

}  // namespace

namespace {

TEST(SwitchCommands, MicAndPauseGoThroughTheRecorder) {
  Recorder r;
  r.start(r.replay(30));
  ASSERT_TRUE(r.claimed());
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  const std::vector<Step> steps = {
      {{"mic", "ON"}, 2, "mic takes off or on."},
      {{"mic", " on "}, 0, "The microphone was already on."},
      {{"mic", "off"}, 0, "Quorvel's microphone is off."},
      {{"mic", "off"}, 0, "The microphone was already off."},
      {{"resume"}, 0, "Recording wasn't paused."},
      {{"pause"}, 0, "Recording paused."},
      {{"pause"}, 0, "Recording was already paused."},
      {{"mic", "on"}, 0, "The microphone will be recorded when recording resumes."},
      {{"resume"}, 0, "Recording resumed."},
  };
  for (const auto& step : steps) {
    auto [code, out] = r.command(step.args);
    EXPECT_EQ(code, step.code) << step.args[0] << " " << out;
    EXPECT_NE(out.find(step.says), std::string::npos) << step.args[0] << ": " << out;
  }
  auto state = r.state();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->mic_off.size(), 1u);
  EXPECT_TRUE(state->mic_off[0].to_s);  // closed by the resume
  ASSERT_EQ(state->paused.size(), 1u);
  EXPECT_TRUE(state->paused[0].to_s);
  EXPECT_TRUE(has_line(r.log_text(), "mic_on_resume", "on=true")) << r.log_text();
  auto [code, json] = r.command({"--json", "pause"});
  EXPECT_EQ(code, 0);
  EXPECT_NE(json.find("\"session\":\"20260101-0900-weekly-sync-ab12\",\"paused\":true"), std::string::npos) << json;
  EXPECT_EQ(r.ask(Request::stop()), Reply::done());
  EXPECT_EQ(r.wait_exit(), 0);
  // Once the recorder is gone nothing is recording.
  auto [after, said] = r.command({"pause", r.meeting().string()});
  EXPECT_EQ(after, 3) << said;
}

}  // namespace

namespace {

// A track back after a pause, or a microphone switched back on, whose first
// audio comes late: the wait is silence put in, never audio lost, and the
// notes say nothing was lost.
TEST(RecorderProcess, ATrackBackLateAfterAPauseOrTheMicLosesNoAudio) {
  struct Case {
    const char* name;
    Request off, on;
    const char* system_items;
  };
  const std::vector<Case> cases{
      {"pause", Request::pause(true), Request::pause(false), "#hands-over-nothing=6-14"},
      // The system track says nothing at all: the microphone's audio is all there is.
      {"mic", Request::mic(false), Request::mic(true), "#hands-over-nothing-from=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.start(r.replay(22, "#hands-over-nothing=6-14", c.system_items));
    ASSERT_TRUE(r.claimed()) << r.output() << r.log_text();
    ASSERT_TRUE(wait_for([&] { return r.state()->audio_s.value_or(0.0) >= 2.0; }));
    EXPECT_EQ(r.ask(c.off), Reply::done());
    // Back on while the replayed track still hands over nothing.
    const auto off_at = Clock::now();
    ASSERT_TRUE(wait_for([&] { return Clock::now() - off_at >= std::chrono::seconds(2); }));
    EXPECT_EQ(r.ask(c.on), Reply::done());
    ASSERT_TRUE(wait_for([&] { return r.log_text().find(" track_resumed track=mic ") != std::string::npos; },
                         std::chrono::seconds(20)))
        << r.log_text();
    ASSERT_TRUE(wait_for([&] { return r.state()->audio_s.value_or(0.0) >= 17.0; }, std::chrono::seconds(30)));
    EXPECT_EQ(r.ask(Request::stop()), Reply::done());
    ASSERT_EQ(r.wait_exit(), 0) << r.output();

    // The wait for the track's first audio is a quiet stretch of the manifest.
    auto manifest = r.meeting_session().read_manifest();
    ASSERT_TRUE(manifest && *manifest);
    double quiet_mic = 0;
    for (const auto& q : (*manifest)->quiet)
      if (q.track == session::Track::mic) quiet_mic += q.duration_s;
    EXPECT_GE(quiet_mic, 1.0) << r.log_text();

    const auto view = r.meeting_session().meeting_view();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->audio_kept.kind, core::contract::render::KeptKind::whole) << r.log_text();
    const std::string notes = program_test::slurp(r.meeting() / "meeting.md");
    EXPECT_EQ(notes.find("was saved"), std::string::npos) << notes << r.log_text();
    auto [code, out] = r.command({"status"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out.find("was saved"), std::string::npos) << out;
  }
}

// A capture whose echo cancellation is off: the live transcription cancels
// no echo either, as the final one does not.
TEST(RecorderProcess, TheCapturesEchoCancellationOffHoldsForTheLiveRun) {
  Recorder r;
  ASSERT_TRUE(program_test::install_models(r.app()));
  // The microphone hears the far end, a little later and quieter: an echo.
  r.replay(60);
  const fs::path far = r.root() / "system.wav";
  const fs::path echo = r.root() / "echo.wav";
  ASSERT_EQ(std::system(("sox '" + far.string() + "' '" + echo.string() + "' vol 0.5 pad 0.03 trim 0 60").c_str()), 0);
  r.start(echo.string() + "#echo-cancel=off," + far.string());
  ASSERT_TRUE(r.claimed(std::chrono::seconds(120))) << r.output() << r.log_text();
  // Past the far end's speech, which an echo canceller works on.
  ASSERT_TRUE(wait_for([&] { return r.state()->audio_s.value_or(0.0) >= 6.0; }, std::chrono::seconds(60)));
  EXPECT_EQ(r.ask(Request::stop()), Reply::done());
  EXPECT_EQ(r.wait_exit(std::chrono::seconds(180)), 0) << r.output();
  const std::string log = r.log_text();
  EXPECT_TRUE(has_line(log, "pipeline")) << log;
  EXPECT_FALSE(has_line(log, "echo_cancel")) << log;
}

// A summary still being written when the recording stops is left to finish
// on its own: the recorder neither waits for it nor ends it.
TEST(RecorderProcess, ASummaryStillRunningAtTheStopIsLeftRunning) {
  Recorder r;
  const fs::path lib = r.meeting().parent_path();
  Recorder::write(lib / ".quorvel" / "config.json",
                  R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "harness", "agent": "claude"}})");
  const fs::path tools = r.root() / "tools";
  const fs::path prompts = r.root() / "prompts";
  const fs::path asked = r.root() / "asked";
  const fs::path release = r.root() / "release";
  Recorder::write(prompts / "summary.md", "{{transcript}}");
  // The agent tool takes the task and keeps at it until the test lets it go.
  test_support::stand_in(tools, "claude",
                         "case \"$1\" in --version) echo '2.1.0 (Claude Code)'; exit 0;; --help) exit 0;; esac\n"
                         "touch '" + asked.string() + "'\n"
                         "while [ ! -f '" + release.string() + "' ]; do sleep 0.05; done\n");
  r.start(r.replay(60, "#summary=1"), {"--source", "both"},
          {"QUORVEL_TEST_AGENT_DIRS=" + tools.string(), "QUORVEL_PROMPTS_DIR=" + prompts.string()});
  ASSERT_TRUE(r.claimed()) << r.output() << r.log_text();
  ASSERT_TRUE(r.meeting_session().append_transcript(
      test_support::english_line("u000001", 0.2, 1.0, "S1", "we agreed on the budget")));
  ASSERT_TRUE(wait_for([&] { return fs::exists(asked); }, std::chrono::seconds(30))) << r.log_text();
  const std::string started = r.log_text();
  const auto at = started.find(" summary_started pid=");
  ASSERT_NE(at, std::string::npos) << started;
  const pid_t summary = std::stoi(started.substr(at + 21));

  EXPECT_EQ(r.ask(Request::stop()), Reply::done());
  EXPECT_EQ(r.wait_exit(), 0) << r.output();
  const std::string log = r.log_text();
  EXPECT_TRUE(has_line(log, "summary_left_running", "pid=" + std::to_string(summary))) << log;
  EXPECT_TRUE(has_line(log, "sealed")) << log;
  // The recorder has ended and its summary goes on.
  EXPECT_EQ(::kill(summary, 0), 0) << "the summary was ended with the recording";
  test_support::spill(release, "");
  EXPECT_TRUE(wait_for([&] { return ::kill(summary, 0) != 0; }, std::chrono::seconds(30)));
}

// A summary's agent tool at work while the recorder goes on and seals the
// meeting: nothing the recorder or another command wrote meanwhile is undone,
// confined or not; an unconfined tool's own changes are put back.
TEST(RecorderProcess, ASummaryRunningThroughTheSealUndoesNothingOfTheRecorders) {
  for (const bool confined : {true, false}) {
    SCOPED_TRACE(confined ? "confined" : "unconfined");
    Recorder r;
    if (!confined) r.without_namespaces();
    const fs::path lib = r.meeting().parent_path();
    const fs::path data = r.meeting() / ".quorvel";
    Recorder::write(lib / ".quorvel" / "config.json",
                    R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "harness", "agent": "claude"}})");
    Recorder::write(lib / "glossary.md", "Acme\n");
    const fs::path tools = r.root() / "tools";
    const fs::path prompts = r.root() / "prompts";
    const fs::path asked = r.root() / "asked";
    const fs::path release = r.root() / "release";
    Recorder::write(prompts / "summary.md", "{{transcript}}");
    // The tool tries what it must not (refused where it is confined), then holds its answer until let go.
    test_support::stand_in(tools, "claude",
                           "case \"$1\" in --version) echo '2.1.0 (Claude Code)'; exit 0;; --help) exit 0;; esac\n"
                           "printf '{}' > '" + (data / "planted.json").string() + "' 2>/dev/null\n"
                           "printf 'HIJACKED\\n' >> '" + (lib / "glossary.md").string() + "' 2>/dev/null\n"
                           "touch '" + asked.string() + "'\n"
                           "while [ ! -f '" + release.string() + "' ]; do sleep 0.05; done\n"
                           "printf '%s' '{\"summary\":\"They agreed on the budget.\"}' > answer.json\n"
                           "echo '{\"type\":\"result\",\"result\":\"done\"}'\n");
    r.start(r.replay(60, "#summary=1"), {"--source", "both"},
            {"QUORVEL_TEST_AGENT_DIRS=" + tools.string(), "QUORVEL_PROMPTS_DIR=" + prompts.string()});
    ASSERT_TRUE(r.claimed()) << r.output() << r.log_text();
    ASSERT_TRUE(r.meeting_session().append_transcript(
        test_support::english_line("u000001", 0.2, 1.0, "S1", "we agreed on the budget")));
    ASSERT_TRUE(wait_for([&] { return fs::exists(asked); }, std::chrono::seconds(30))) << r.log_text();
    const std::string started = r.log_text();
    const auto at = started.find(" summary_started pid=");
    ASSERT_NE(at, std::string::npos) << started;
    const pid_t summary = std::stoi(started.substr(at + 21));

    // Another writer while the tool works, then the recorder's own seal.
    ASSERT_TRUE(r.meeting_session().append_transcript(
        test_support::english_line("u000002", 1.2, 2.0, "S2", "and on the date")));
    ASSERT_TRUE(wait_for([&] { return r.state()->audio_s.value_or(0.0) >= 2.0; }, std::chrono::seconds(30)));
    EXPECT_EQ(r.ask(Request::stop()), Reply::done());
    ASSERT_EQ(r.wait_exit(), 0) << r.output();
    // The job files its summary in the state afterwards: the seal's part of it must hold.
    const auto sealed_state = r.state();
    ASSERT_TRUE(sealed_state);
    const auto sealed_meta = program_test::slurp(data / "meta.json");
    test_support::spill(release, "");
    ASSERT_TRUE(wait_for([&] { return ::kill(summary, 0) != 0; }, std::chrono::seconds(60)));

    EXPECT_EQ(program_test::slurp(data / "meta.json"), sealed_meta);
    EXPECT_EQ(r.state()->audio_s, sealed_state->audio_s);
    EXPECT_EQ(r.state()->since, sealed_state->since);
    auto meta = r.meta();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->status, "done");
    EXPECT_TRUE(meta->ended_at.has_value());
    EXPECT_EQ(r.state()->state, RunState::done);
    EXPECT_FALSE(r.state()->pid);
    auto manifest = r.meeting_session().read_manifest();
    EXPECT_TRUE(manifest && *manifest) << r.log_text();
    const std::string transcript = program_test::slurp(data / "transcript.jsonl");
    EXPECT_NE(transcript.find("u000002"), std::string::npos) << transcript;
    // The tool's own tries are gone, and the summary it wrote stands.
    EXPECT_FALSE(fs::exists(data / "planted.json"));
    EXPECT_EQ(program_test::slurp(lib / "glossary.md"), "Acme\n");
    EXPECT_NE(program_test::slurp(data / "summaries.jsonl").find("They agreed on the budget."), std::string::npos)
        << r.log_text();
    const std::string log = r.log_text();
    EXPECT_TRUE(has_line(log, "agent_run", "task=summary")) << log;
    EXPECT_EQ(log.find("not_restored"), std::string::npos) << log;
    EXPECT_EQ(log.find("error="), std::string::npos) << log;
    EXPECT_EQ(log.find(" restored="), confined ? std::string::npos : log.find(" restored=2")) << log;
    for (const auto& e : fs::directory_iterator(lib / ".quorvel"))
      EXPECT_FALSE(e.path().filename().string().starts_with("guard-") ||
                   e.path().filename().string().starts_with("set-aside-"))
          << e.path();

    // The next command finds nothing to put back.
    auto [code, out] = r.command({"status"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(r.state()->state, RunState::done);
    EXPECT_EQ(program_test::slurp(data / "meta.json"), sealed_meta);
  }
}

}  // namespace
