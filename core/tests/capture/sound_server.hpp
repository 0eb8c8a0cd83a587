#pragma once
// A private sound server for one test: a null output "speakers" (the default
// sink), a second null output "micfeed" whose monitor is remapped into the
// virtual microphone "mic" (the default source), and a spare microphone
// "mic2". The server's socket, cookie and home lie in the test's own folder;
// the variables that make this process and its children find it are set.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace test_support {

// A child process started with the given arguments, standard input from
// /dev/null and both outputs into `log` (or /dev/null).
class Child {
 public:
  Child() = default;
  explicit Child(const std::vector<std::string>& args, const std::filesystem::path& log = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    return *this;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Whether it has ended (reaped here: wait() then gives -1).
  bool exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  // The exit code, or -1 when it did not end normally.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end; its exit code.
inline int run(const std::vector<std::string>& args) { return Child(args).wait(); }

class SoundServer {
 public:
  SoundServer() : dir_("sound") {
    const auto runtime = dir_ / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("PULSE_COOKIE", (dir_ / "cookie").c_str(), 1);
    socket_ = runtime / "native";
    ::setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
    spill(dir_ / "server.pa",
          "load-module module-null-sink sink_name=speakers norewinds=1\n"
          "load-module module-null-sink sink_name=micfeed norewinds=1\n"
          "load-module module-remap-source source_name=mic master=micfeed.monitor\n"
          "load-module module-null-sink sink_name=mic2feed norewinds=1\n"
          "load-module module-remap-source source_name=mic2 master=mic2feed.monitor\n"
          "set-default-sink speakers\n"
          "set-default-source mic\n"
          "load-module module-native-protocol-unix socket=" + socket_.string() + "\n");
    start();
  }
  ~SoundServer() { stop(); }

  void start() {
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
    server_ = Child({"pulseaudio", "--exit-idle-time=-1", "-n", "-F", (dir_ / "server.pa").string(),
                     "--use-pid-file=no", "--log-target=stderr"},
                    dir_ / "server.log");
    // The socket file is there once bound, a moment before the server
    // listens: ready is when a client is answered.
    test_support::wait_for([this] { return std::filesystem::exists(socket_) && pactl({"info"}) == 0; },
                           std::chrono::seconds(60), std::chrono::milliseconds(5));
  }
  // Ends the server at once, as a crash would.
  void kill() { server_ = Child(); }
  void stop() { kill(); }
  pid_t pid() const { return server_.pid(); }
  bool up() const { return std::filesystem::exists(socket_); }

  // pactl with these arguments; its exit code.
  int pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    return run(args);
  }
  // pactl's standard output with these arguments.
  std::string pactl_out(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    const auto out = dir_ / "pactl.out";
    std::error_code ec;
    std::filesystem::remove(out, ec);
    Child(args, out).wait();
    return slurp(out);
  }
  // The index of the loaded module whose arguments hold `arg`; empty when none.
  std::string module_with(const std::string& arg) {
    const std::string list = pactl_out({"list", "short", "modules"});
    std::size_t at = 0;
    while (at < list.size()) {
      const auto end = list.find('\n', at);
      const std::string line = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.find(arg) != std::string::npos) return line.substr(0, line.find('\t'));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return "";
  }
  int unload(const std::string& arg) { return pactl({"unload-module", module_with(arg)}); }
  // Plays a file into a sink (the default one when empty) in the background.
  Child play(const std::filesystem::path& file, const std::string& sink = "") {
    std::vector<std::string> args{"paplay"};
    if (!sink.empty()) args.push_back("--device=" + sink);
    args.push_back(file.string());
    return Child(args);
  }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::filesystem::path socket_;
  Child server_;
};

}  // namespace test_support
