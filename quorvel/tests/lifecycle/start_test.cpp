// `start` run as a process against a library in a temporary folder, with
// espeak-ng speech replayed in place of live capture: the recorder it spawns
// is the real one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <thread>
#include <tuple>

#include "../recorder/recorder_fixture.hpp"
#include "../support/models.hpp"
#include "../support/terminal.hpp"
#include "contract/session/meta.hpp"
#include "contract/session/session.hpp"
#include "json/strict.hpp"
#include "missed/record.hpp"
#include "socket/unix.hpp"
#include "support/library.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using core::json::Json;
using program_test::Outcome;
using recorder_test::wait_for;
using namespace std::chrono_literals;

std::string cmdline_of(const fs::path& proc) {
  std::string text = program_test::slurp(proc / "cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// A start that waits at the lock while strace attaches to it; its recorder
// is then held just after its exec for 14 s, past the 10 s wait for the claim.
struct Held {
  pid_t start = -1;
  pid_t tracer = -1;
  ~Held() {
    if (tracer > 0) {
      ::kill(tracer, SIGKILL);
      int status = 0;
      ::waitpid(tracer, &status, 0);
    }
  }
};

class StartCommand : public ::testing::Test {
 protected:
  program_test::Scratch scratch;
  fs::path lib = scratch.root() / "lib";
  std::string replay;

  void SetUp() override {
    test_support::make_library(lib);
    static const auto dir = [] {
      const fs::path d = fs::temp_directory_path() / ("quorvel-start-speech-" + std::to_string(::getpid()));
      fs::create_directories(d);
      return d;
    }();
    static const std::string speech =
        recorder_test::speech_wav(dir, "mic", "hello this is the first speaker", "en-us", 30).string() + "," +
        recorder_test::speech_wav(dir, "system", "and this is the other side", "en-gb", 30).string();
    replay = speech;
  }

  void TearDown() override {
    // No recorder outlives its test.
    for (const auto& pid : recorders()) {
      ::kill(pid, SIGTERM);
      if (!wait_for([&] { return !alive(pid); }, 10s)) ::kill(pid, SIGKILL);
    }
  }

  static bool alive(pid_t pid) {
    const std::string stat = program_test::slurp("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
  }

  // The recorders of this test's library still running.
  std::vector<pid_t> recorders() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string line = cmdline_of(entry.path());
      if (line.find(" _run ") != std::string::npos && line.find(lib.string() + "/") != std::string::npos &&
          alive(std::stoi(name)))
        out.push_back(std::stoi(name));
    }
    return out;
  }

  std::vector<std::string> env(const std::string& replay_value) const {
    return {"QUORVEL_DEVICE_NAME=test-host", "QUORVEL_CAPTURE_REPLAY=" + replay_value,
            "QUORVEL_TRASH_DIR=" + (scratch.root() / "trash").string()};
  }
  Outcome run(std::vector<std::string> args) { return run_with(std::move(args), replay); }
  Outcome run_with(std::vector<std::string> args, const std::string& replay_value) {
    args.insert(args.begin(), {"--library", lib.string()});
    return scratch.run(args, env(replay_value));
  }
  pid_t launch(std::vector<std::string> args) {
    args.insert(args.begin(), {"--library", lib.string()});
    return scratch.start(args, env(replay));
  }

  std::vector<fs::path> meetings() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(lib))
      if (entry.path().filename() != ".quorvel") out.push_back(entry.path());
    return out;
  }

  static std::optional<session::State> state_of(const fs::path& folder) {
    auto s = session::Session::new_from_path(folder);
    if (!s) return std::nullopt;
    auto st = s->read_state();
    if (!st) return std::nullopt;
    return *st;
  }

  // Asks the meeting's recorder to stop and waits until the meeting is done.
  static void stop_and_wait(const fs::path& folder) {
    auto st = state_of(folder);
    ASSERT_TRUE(st && st->control_socket);
    (void)quorvel::socket::unix::send_to(*st->control_socket, quorvel::socket::Request::stop(), 2s);
    EXPECT_TRUE(wait_for([&] { auto s = state_of(folder); return s && s->state == session::RunState::done; }, 30s));
  }

  // Holds start.lock as another start would.
  int hold_start_lock() const {
    fs::create_directories(scratch.app() / "run");
    const int fd = ::open((scratch.app() / "run" / "start.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    return fd;
  }
  void hold_recorder(Held& held, std::vector<std::string> args = {"--json", "start"});

  // Whether the program (not the test's fork before its exec, which shares the
  // test's descriptors) has start.lock open: it waits for the lock or holds it.
  bool waits_for_lock(pid_t pid) const {
    if (cmdline_of("/proc/" + std::to_string(pid)).find(" start") == std::string::npos) return false;
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : fs::directory_iterator(fds, ec))
      if (fs::read_symlink(entry.path(), ec).filename() == "start.lock") return true;
    return false;
  }
};

TEST_F(StartCommand, StartsARecordingThatASecondStartFindsRecording) {
  const auto r = run({"--json", "start", "--title", "T", "--participants", " 7 "});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const Json o = Json::parse(r.out);
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "path", "started_at", "state", "detail", "pending_transcription"}))
      << r.out;  // no speech models here: the transcript is owed
  EXPECT_EQ(o["state"], "recording");
  EXPECT_EQ(o["detail"], "capturing");
  const fs::path folder = o["path"].get<std::string>();
  ASSERT_EQ(meetings(), std::vector<fs::path>{folder});
  EXPECT_EQ(o["session"], folder.filename().string());
  auto meta = session::Session::new_from_path(folder)->read_meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->title, "T");
  EXPECT_EQ(meta->expected_speakers, 7u);
  EXPECT_EQ(o["started_at"], meta->started_at);
  auto st = state_of(folder);
  ASSERT_TRUE(st && st->pid);
  EXPECT_TRUE(alive(static_cast<pid_t>(*st->pid)));

  const auto second = run({"--json", "start"});
  EXPECT_EQ(second.code, 3) << second.out << second.err;
  const Json refused = Json::parse(second.out);
  EXPECT_EQ(refused["error"], "already_recording");
  EXPECT_EQ(refused["which"], folder.filename().string());
  EXPECT_EQ(meetings().size(), 1u);

  // Sentences: the plain report names the meeting's folder.
  stop_and_wait(folder);
  const auto plain = run({"start"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out.find("Recording started.\n"), 0u) << plain.out;
  EXPECT_NE(plain.out.find("\nThis meeting is at " + lib.string() + "/"), std::string::npos) << plain.out;
}

// A recorder slow to start (each program's start held 2.5 s by strace): a
// person on a terminal is told it is starting, the seconds counting, and the
// report follows on a line of its own.
TEST_F(StartCommand, ASlowStartSaysItIsStartingOnATerminal) {
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + scratch.home().string(),
                                          "QUORVEL_APP_DATA=" + scratch.app().string(), "TZ=UTC", "LANG=en_US.UTF-8"};
  for (auto& e : env(replay)) environment.push_back(std::move(e));
  // The leak checker stops the world through ptrace, which a process strace traces cannot do: a sanitized
  // program here checks everything but leaks.
  for (auto& e : test_support::sanitizer_options())
    environment.push_back(e.starts_with("ASAN_OPTIONS=") ? e + ":detect_leaks=0" : std::move(e));
  program_test::Terminal terminal(scratch.root(), environment, "strace",
                                  {"-f", "-qq", "-o", "/dev/null", "-e", "trace=execve", "-e",
                                   "inject=execve:delay_exit=2500000", std::getenv("QUORVEL_BIN"), "--library",
                                   lib.string(), "start"});
  ASSERT_TRUE(terminal.shows("Start with meeting.md.", 30s)) << terminal.screen();
  const std::string screen = terminal.screen();
  EXPECT_TRUE(std::regex_search(screen, std::regex(R"((Starting up|Getting this recording ready), [1-9]s so far\. *\nRecording started\.\n)")))
      << screen;
  // strace follows the recorder too, so the command's exit is seen once the recording ends.
  ASSERT_EQ(meetings().size(), 1u);
  stop_and_wait(meetings()[0]);
  EXPECT_EQ(terminal.exit_code(), 0) << terminal.screen();
}

TEST_F(StartCommand, ADeadlineThatBeginsWithAHyphenReachesTheRecorder) {
  // A minus and a length of minus five seconds: five seconds from now.
  const auto r = run({"--json", "start", "--until=--5s"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const fs::path folder = Json::parse(r.out)["path"].get<std::string>();
  EXPECT_TRUE(wait_for([&] { auto s = state_of(folder); return s && s->state == session::RunState::done; }, 30s));
  auto meta = session::Session::new_from_path(folder)->read_meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->stop_reason, session::StopReason::scheduled);
}

TEST_F(StartCommand, BadOptionsAreRefusedBeforeAnyFolderIsMade) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string fix;
  };
  const std::string people = "The number of people has to be between 1 and 50.";
  const std::string source = "--source takes one of: mic, system, both. To transcribe a recording you already have, "
                             "use quorvel transcribe <recording>.";
  const std::string past = "That time has already passed. --until needs a time in the future, such as +90m.";
  const std::string unread = "--until takes a length such as +90m, or a full date and time as YYYY-MM-DD HH:MM.";
  const std::vector<Case> cases = {
      {{"--participants", "0"}, "bad_participants", people},
      {{"--participants", "51"}, "bad_participants", people},
      {{"--participants", "-3"}, "bad_participants", people},
      {{"--participants", "+"}, "bad_participants", people},
      {{"--participants", "two"}, "bad_participants", people},
      {{"--participants", "4294967296"}, "bad_participants", people},
      {{"--source", "MIC"}, "source_not_available", source},
      {{"--source", "file:talk.wav"}, "source_not_available", source},
      {{"--until", "-5m"}, "bad_until", past},
      {{"--until", "2020-01-01 10:00"}, "bad_until", past},
      {{"--until", "soon"}, "bad_until", unread},
      {{"--title", "s\nt"}, "bad_title", "A title can't hold line breaks or other control characters."},
      {{"--title", "s\x7ft"}, "bad_title", "A title can't hold line breaks or other control characters."},
      {{"--title", std::string(201, 'x')}, "bad_title", "Titles can be up to 200 characters."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--json", "start"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    EXPECT_EQ(r.code, 2) << c.args[1] << ": " << r.out << r.err;
    const Json o = Json::parse(r.out.empty() ? "{}" : r.out);
    EXPECT_EQ(o.value("error", ""), c.error) << c.args[1];
    EXPECT_EQ(o.value("which", ""), c.args[1]) << c.args[1];
    EXPECT_EQ(o.value("fix", ""), c.fix) << c.args[1];
  }
  EXPECT_TRUE(meetings().empty());
  EXPECT_TRUE(recorders().empty());
}

TEST_F(StartCommand, ARecorderThatFailsGivesItsOwnReport) {
  const std::string denied = replay.substr(0, replay.find(',')) + "#permission=denied," +
                             replay.substr(replay.find(',') + 1) + "#permission=denied";
  const auto r = run_with({"--json", "start"}, denied);
  EXPECT_EQ(r.code, 4) << r.out << r.err;
  const Json o = Json::parse(r.out.empty() ? "{}" : r.out);
  EXPECT_EQ(o.value("error", ""), "permission") << r.out;
  // This platform's sound settings, for each track; no System Settings pane.
  EXPECT_EQ(o.value("fix", ""),
            "Quorvel isn't allowed to record the microphone or system audio, so recording didn't start. Turn both on "
            "in the sound settings, or run pavucontrol --tab=4 and pavucontrol --tab=3")
      << r.out;
  // Nothing was recorded: no folder is left behind.
  EXPECT_TRUE(meetings().empty());
}

// Recording with one speech model missing: the notice names it and what
// `models get` fetches, in both languages.
TEST_F(StartCommand, WithOnlyTheDiarizerMissingTheNoticeNamesIt) {
  ASSERT_TRUE(program_test::install_models_but(scratch.app(), "nemotron-3-diarization-onnx-quantized"));
  // The library's language comes before the locale's: each case sets both.
  for (const auto& [code, lang, why, fix] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"en", "LANG=en_US.UTF-8",
            "The speaker separation model isn't downloaded yet, so this meeting is being recorded without a transcript.",
            "Run quorvel models get to download the speaker separation model (about 120.8 MB). This meeting's "
            "transcript will be written afterwards."},
           {"zh", "LANG=zh_CN.UTF-8", "说话人分辨模型还没有下载，这场会议只录音，不生成逐字稿。",
            "运行 quorvel models get 下载说话人分辨模型（约 120.8 MB），这场会议的逐字稿会在之后补上。"}}) {
    SCOPED_TRACE(lang);
    test_support::make_library(lib, code);
    auto environment = env(replay);
    environment.push_back(lang);
    const auto r = scratch.run({"--library", lib.string(), "start"}, environment);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(why), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(fix), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("speech recognition model"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("语音识别模型"), std::string::npos) << r.out;
    for (const auto& m : meetings()) {
      auto st = state_of(m);
      if (st && st->state == session::RunState::recording) stop_and_wait(m);
    }
  }
}

// Live capture with no sound server: the report names the server, in either
// language, and nothing is left behind.
TEST_F(StartCommand, WithNoSoundServerItSaysNoneAnswers) {
  for (const auto& [code, lang, words] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"en", "LANG=en_US.UTF-8", "Recording didn't start because no sound server answers. Start the sound server "
                                      "(PulseAudio, or PipeWire's pulse server), then start again."},
           {"zh", "LANG=zh_CN.UTF-8", "没有声音服务器应答，录音没有开始。"}}) {
    SCOPED_TRACE(lang);
    test_support::make_library(lib, code);
    auto environment = env("");
    environment.push_back("PULSE_SERVER=unix:/nonexistent/quorvel-no-server");
    environment.push_back(lang);
    const auto r = scratch.run({"--library", lib.string(), "start"}, environment);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("System Settings"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("系统设置"), std::string::npos) << r.err;
    EXPECT_TRUE(meetings().empty());
  }
}

TEST_F(StartCommand, CtrlCWhileWaitingForTheStartLockLeavesNothing) {
  const int held = hold_start_lock();
  const pid_t kid = launch({"--json", "start"});
  ASSERT_TRUE(wait_for([&] { return waits_for_lock(kid); }));
  const auto t0 = std::chrono::steady_clock::now();
  ::kill(kid, SIGINT);
  const auto r = scratch.wait(kid);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);  // of the lock's 20 s of patience
  ::close(held);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(Json::parse(r.out.empty() ? "{}" : r.out).value("error", ""), "interrupted") << r.out;
  EXPECT_TRUE(meetings().empty());
  EXPECT_TRUE(recorders().empty());
}

void StartCommand::hold_recorder(Held& held, std::vector<std::string> args) {
  const int lock = hold_start_lock();
  held.start = launch(std::move(args));
  ASSERT_TRUE(wait_for([&] { return waits_for_lock(held.start); }));
  std::vector<std::string> tracer{"strace", "-f", "-qq", "-o", "/dev/null", "-p", std::to_string(held.start),
                                  "-e", "trace=execve", "-e", "inject=execve:delay_exit=14000000"};
  std::vector<char*> argv;
  for (auto& a : tracer) argv.push_back(a.data());
  argv.push_back(nullptr);
  ASSERT_EQ(::posix_spawnp(&held.tracer, "strace", nullptr, nullptr, argv.data(), environ), 0);
  const auto traced = [&] {
    const std::string status = program_test::slurp("/proc/" + std::to_string(held.start) + "/status");
    const auto at = status.find("TracerPid:\t");
    return at != std::string::npos && status.compare(at + 11, 2, "0\n") != 0;
  };
  ASSERT_TRUE(wait_for(traced));
  ::close(lock);
}

TEST_F(StartCommand, ARecorderThatDoesNotClaimInTimeIsStopped) {
  Held held;
  ASSERT_NO_FATAL_FAILURE(hold_recorder(held));
  const auto r = scratch.wait(held.start);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const Json o = Json::parse(r.out.empty() ? "{}" : r.out);
  EXPECT_EQ(o.value("error", ""), "start_timed_out") << r.out;
  EXPECT_EQ(o.value("fix", ""), "Recording didn't start within 10 seconds. Run quorvel doctor to check for problems.");
  ASSERT_EQ(meetings().size(), 1u);
  EXPECT_EQ(o.value("which", ""), meetings()[0].filename().string());
  // The recorder it spawned is gone, and the meeting it never claimed reads as failed.
  EXPECT_TRUE(recorders().empty());
  auto st = state_of(meetings()[0]);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, session::RunState::failed);
  EXPECT_FALSE(st->pid);
  EXPECT_EQ(st->error, o.value("fix", ""));
}

// The service manager stopping a scheduled start while its recorder starts:
// the report is printed once, as the recording stops, and kept as missed.
TEST_F(StartCommand, AScheduledStartStoppedWhileItsRecorderStartsIsReportedOnceAndMissed) {
  Held held;
  ASSERT_NO_FATAL_FAILURE(hold_recorder(held, {"--json", "start", "--title", "Weekly", "--schedule", "9"}));
  ASSERT_TRUE(wait_for([&] { return meetings().size() == 1; }));
  ::kill(held.start, SIGTERM);
  const auto r = scratch.wait(held.start);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(Json::parse(r.out.empty() ? "{}" : r.out).value("error", ""), "interrupted") << r.out;
  const auto missed = quorvel::missed::read_missed(scratch.app());
  ASSERT_EQ(missed.size(), 1u);
  EXPECT_EQ(missed[0].id, 9u);
  EXPECT_EQ(missed[0].error, "interrupted");
}

TEST_F(StartCommand, CtrlCWhileFollowingEndsOnlyTheFollowing) {
  const pid_t kid = launch({"start", "--follow"});
  ASSERT_TRUE(wait_for([&] { return scratch.out_so_far().find("Recording started.") != std::string::npos; }))
      << scratch.out_so_far();
  // Another start may go ahead once the recorder has claimed the meeting: it finds it recording.
  const auto t0 = std::chrono::steady_clock::now();
  const auto other = run({"--json", "start"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);  // of the lock's 20 s of patience
  EXPECT_EQ(other.code, 3) << other.out << other.err;
  ASSERT_EQ(meetings().size(), 1u);
  const fs::path folder = meetings()[0];
  ::kill(kid, SIGINT);
  const auto r = scratch.wait(kid);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Stopped following this meeting. It's still being recorded. To stop recording, run quorvel "
                       "--library " + lib.string() + " stop."),
            std::string::npos)
      << r.out;
  // The recorder goes on. (Stopping it, the command would have waited for it to finish.)
  ASSERT_EQ(recorders().size(), 1u);
  auto st = state_of(folder);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, session::RunState::recording);
  EXPECT_FALSE(session::Session::new_from_path(folder)->read_meta()->stop_reason);

  const auto stopped = run({"stop", "--wait"});
  EXPECT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  EXPECT_TRUE(wait_for([&] { return recorders().empty(); }, 30s));
}

}  // namespace
