/*
 * Each Recorder makes one idle meeting on disk, and the tests then follow the program from outside
 * it. replay() builds the audio and the value naming it, start() forks the program with that
 * value, and from then on state(), meta() and log_text() read what the program wrote while ask()
 * talks to the socket its state names. The order matters: start() comes before claimed(), and
 * claimed() before ask(), since until then there may be no socket to reach. wait_exit() reaps the
 * process; the destructor kills one that was not reaped.
 */
#pragma once
// A recorder run as a real process: a library and a meeting in a temporary
// folder, espeak-ng speech replayed in place of live capture, the built
// program started with `_run` in the background, and waits with deadlines.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/program.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "contract/view/filler.hpp"
#include "socket/unix.hpp"
#include "support/library.hpp"
#include "support/poll.hpp"
#include "support/recorded_on.hpp"

namespace recorder_test {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using Clock = std::chrono::steady_clock;

// Goes both into the meeting's meta and into the program's environment, so that the two agree on
// the device.
inline constexpr const char* device = "test-host";

using test_support::wait_for;

// Speech padded with silence to `seconds`, as a 16 kHz mono 16-bit WAV.
inline fs::path speech_wav(const fs::path& dir, const std::string& name, const std::string& words,
                           const std::string& voice, double seconds) {
  const fs::path raw = dir / (name + "-raw.wav");
  const fs::path out = dir / (name + ".wav");
  // The words stand in single quotes for the shell, so they must hold no apostrophe. sox first
  // adds `seconds` of silence and then cuts to `seconds`: 3 s of speech asked for as 30 becomes 33
  // s, then exactly 30, and speech that is too long is cut as well.
  const std::string command = "espeak-ng -v " + voice + " -s 150 -w '" + raw.string() + "' '" + words +
                              "' 2>/dev/null && sox '" + raw.string() + "' -r 16000 -c 1 -b 16 '" + out.string() +
                              "' pad 0 " + std::to_string(seconds) + " trim 0 " + std::to_string(seconds) +
                              " 2>/dev/null";
  // EXPECT, as ASSERT cannot be used in a function that returns a value; the shell command is
  // printed on failure.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return out;
}

class Recorder {
 public:
  Recorder() {
    core::contract::view::install_filler();
    library_ = scratch_.root() / "lib";
    test_support::make_library(library_);
    session::Meta meta;
    meta.title = "Weekly sync";
    meta.started_at = "2026-01-01T09:00:00Z";
    meta.sources = {session::Source::mic, session::Source::system};
    meta.device = test_support::recorded_on(device);
    // No recorder has touched the meeting yet; tests tell this from "recording", "done" and
    // "failed".
    meta.status = "idle";
    session::State state;
    // The id is fixed because tests look for it in the program's JSON output.
    auto made = session::Session::create(library_, "20260101-0900-weekly-sync-ab12", meta, state);
    EXPECT_TRUE(made.has_value());
    meeting_ = made->dir();
    session_.emplace(std::move(*made));
  }
  ~Recorder() {
    // Only a process that was started and not yet reaped: with -1, kill would signal every process
    // this user may signal. Waiting afterwards leaves no zombie behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  const fs::path& root() const { return scratch_.root(); }
  fs::path app() const { return scratch_.app(); }
  const fs::path& meeting() const { return meeting_; }
  const session::Session& meeting_session() const { return *session_; }
  fs::path run_log() const { return meeting_ / ".quorvel" / "log" / "run.log"; }
  std::string log_text() const { return program_test::slurp(run_log()); }
  std::string output() const { return program_test::slurp(root() / "recorder.out"); }
  pid_t pid() const { return pid_; }

  // Two tracks of speech, `seconds` long each; extra "#" items per track.
  std::string replay(double seconds, const std::string& mic_items = "", const std::string& system_items = "") {
    // The microphone's file comes first, then the system's, with each track's items right behind
    // its path: "#hands-over-nothing=2-7" for the microphone gives
    // "…/mic.wav#hands-over-nothing=2-7,…/system.wav".
    const auto mic = speech_wav(root(), "mic", "hello this is the first speaker talking about the plan", "en-us", seconds);
    const auto sys = speech_wav(root(), "system", "and this is the other side of the call", "en-gb", seconds);
    return mic.string() + mic_items + "," + sys.string() + system_items;
  }

  // The whole environment of the program: execve passes on nothing else, so settings of the
  // machine running the tests cannot change a result.
  std::vector<std::string> environment(const std::string& replay_value) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + scratch_.home().string(),
                                    "QUORVEL_APP_DATA=" + app().string(),
                                    "TZ=UTC",
                                    "LANG=en_US.UTF-8",
                                    std::string("QUORVEL_DEVICE_NAME=") + device,
                                    "QUORVEL_CAPTURE_REPLAY=" + replay_value};
    for (auto& e : test_support::sanitizer_options()) env.push_back(std::move(e));
    return env;
  }

  // `quorvel _run` of the meeting in the background, its output in recorder.out.
  void start(const std::string& replay_value, std::vector<std::string> args = {"--source", "both"},
             const std::vector<std::string>& extra_env = {}) {
    // Only this process is remembered in pid_. Whoever calls launch() or spawn() directly must
    // reap the process themselves.
    pid_ = launch(replay_value, std::move(args), extra_env, root() / "recorder.out");
  }
  pid_t launch(const std::string& replay_value, std::vector<std::string> args, const std::vector<std::string>& extra_env,
               const fs::path& out, std::optional<fs::path> folder = std::nullopt) const {
    // Put in front, so {"--source", "both"} becomes {"_run", folder, "--source", "both"}.
    args.insert(args.begin(), {"_run", folder.value_or(meeting_).string()});
    return spawn(replay_value, std::move(args), extra_env, out);
  }
  // A command of the program against this library: its exit code and output.
  std::pair<int, std::string> command(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--library", library_.string()});
    const fs::path out = root() / "command.out";
    // spawn() appends, so the output of an earlier command would otherwise be read as part of this
    // one.
    fs::remove(out);
    const pid_t pid = spawn("", std::move(args), {}, out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 stands for a command ended by a signal, which no exit code can be mistaken for.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, program_test::slurp(out)};
  }
  // The program with standard output and error appended to `out`, reading `input`.
  pid_t spawn(const std::string& replay_value, std::vector<std::string> args, const std::vector<std::string>& extra_env,
              const fs::path& out, const fs::path& input = "/dev/null") const {
    auto env = environment(replay_value);
    for (const auto& e : extra_env) env.push_back(e);
    const char* bin = std::getenv("QUORVEL_BIN");
    const pid_t kid = ::fork();
    if (kid == 0) {
      // Entered in the child alone, so the test process keeps its own abilities. 125 means this
      // step failed and 127 that the program could not be executed; _exit skips the exit handlers
      // and buffers copied from the test process.
      if (no_namespaces_ && !no_namespaces_->enter()) ::_exit(125);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int in = ::open(input.c_str(), O_RDONLY);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(o, 2);
      // argv and envp only point into args and env, which must stay unchanged until execve; both
      // lists end in a null pointer, as it requires. execve does not search PATH, so QUORVEL_BIN
      // should hold a path.
      std::vector<char*> argv{const_cast<char*>(bin ? bin : "quorvel")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return kid;
  }

  // The exit code once the recorder ends within `limit`; none when it does not.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the process still runs, so the poll goes on until it
    // returns the pid itself. After a timeout pid_ is kept and the destructor still ends the
    // process.
    const bool ended = wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return std::nullopt;
    // The system may give a reaped pid to another process, which the destructor must not kill.
    // Call wait_exit() once for each start().
    pid_ = -1;
    // A death by signal reads as in a shell: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // A failed read gives no value, so a waiting test can simply try again.
  std::optional<session::State> state() const {
    auto s = session_->read_state();
    if (!s) return std::nullopt;
    return *s;
  }
  std::optional<session::Meta> meta() const {
    auto m = session_->read_meta();
    if (!m) return std::nullopt;
    return *m;
  }

  // The recorder has claimed the meeting and answers on its socket, within
  // `limit` (longer where it loads models first).
  bool claimed(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    // All three must hold in the same read; a paused or interrupted recording does not count.
    return wait_for([&] {
      auto s = state();
      return s && s->pid && s->control_socket && s->detail == session::Detail::capturing;
    }, limit);
  }

  quorvel::socket::Reply ask(const quorvel::socket::Request& request) const {
    auto s = state();
    // Failures on the way come back as refusals with their own words, so a test can compare any
    // answer with Reply::done().
    if (!s || !s->control_socket) return quorvel::socket::Reply::refused("no_socket");
    auto sent = quorvel::socket::unix::send_to(*s->control_socket, request, std::chrono::seconds(5));
    if (auto* reply = std::get_if<quorvel::socket::Reply>(&sent)) return *reply;
    return quorvel::socket::Reply::refused("no_reply");
  }

  // The program runs where it can make no namespace, as on a system that allows none.
  void without_namespaces() { no_namespaces_.emplace(); }

  static void write(const fs::path& p, std::string_view text) {
    // ofstream creates the file but not the folders above it.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }

 private:
  program_test::Scratch scratch_;
  fs::path library_;
  fs::path meeting_;
  // Optional because the session only exists once the constructor has created the meeting.
  std::optional<session::Session> session_;
  // When set, each process spawned afterwards enters it before the program is executed.
  std::optional<test_support::NoNamespaces> no_namespaces_;
  // -1 while there is no process to wait for or to kill.
  pid_t pid_ = -1;
};

}  // namespace recorder_test
