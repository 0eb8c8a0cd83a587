#pragma once
// A terminal of tmux's own for the program's questions and in-place lines: one
// window of 100 (or `columns`) by 30 running one command with a clean
// environment, its screen read back as text; its exit code and the terminal's
// settings before and after it land in files.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/poll.hpp"

namespace program_test {

class Terminal {
 public:
  // `env` as "NAME=value"; `args` after the program.
  Terminal(const std::filesystem::path& dir, const std::vector<std::string>& env, const std::string& program,
           const std::vector<std::string>& args, int columns = 100)
      : dir_(dir) {
    static std::atomic<int> count{0};
    socket_ = "quorvel-term-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
    std::string line = "env -i";
    for (const auto& e : env) line += " " + quoted(e);
    line += " " + quoted(program);
    for (const auto& a : args) line += " " + quoted(a);
    const std::string d = quoted(dir.string());
    // The shell itself ignores Ctrl-C, so that it outlives the program and writes its exit code.
    const std::string script = "trap '' INT; stty -g > " + d + "/before; " + line + "; echo $? > " + d +
                               "/code.tmp; mv " + d + "/code.tmp " + d + "/code; stty -g > " + d + "/after; sleep 600";
    tmux("new-session -d -x " + std::to_string(columns) + " -y 30 " + quoted("sh -c " + quoted(script)));
  }
  ~Terminal() { tmux("kill-server"); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void keys(const std::string& keys) { tmux("send-keys " + keys); }
  void type(const std::string& text) { tmux("send-keys -l " + quoted(text)); }
  std::string screen() {
    const std::filesystem::path out = dir_ / "screen";
    tmux("capture-pane -p -J -S -200 > " + quoted(out.string()));
    return test_support::slurp(out);
  }
  // The screen's rows as the terminal shows them, a line the terminal wrapped in several; and its lines
  // with those rows joined again. Trailing spaces left off both.
  std::vector<std::string> rows(bool joined) {
    const std::filesystem::path out = dir_ / "rows";
    tmux(std::string("capture-pane -p ") + (joined ? "-J " : "") + "-S -500 > " + quoted(out.string()));
    std::vector<std::string> list;
    std::istringstream in(test_support::slurp(out));
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      list.push_back(line);
    }
    while (!list.empty() && list.back().empty()) list.pop_back();
    return list;
  }
  // Waits until the screen shows `text`; false at the deadline.
  bool shows(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return test_support::wait_for([&] { return screen().find(text) != std::string::npos; }, limit,
                                  std::chrono::milliseconds(50));
  }
  std::optional<int> exit_code(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (!test_support::wait_for([&] { return std::filesystem::exists(dir_ / "code"); }, limit,
                                std::chrono::milliseconds(50)))
      return std::nullopt;
    return std::stoi(test_support::slurp(dir_ / "code"));
  }
  // The program's process: the one child of the pane's shell.
  pid_t program() {
    const std::filesystem::path out = dir_ / "pane-pid";
    tmux("display-message -p '#{pane_pid}' > " + quoted(out.string()));
    const std::string shell = test_support::slurp(out);
    const std::string pid = shell.substr(0, shell.find('\n'));
    const std::string children = test_support::slurp("/proc/" + pid + "/task/" + pid + "/children");
    return children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
  }
  // The terminal's settings are the same after the program as before it.
  bool settings_kept() {
    test_support::wait_for(
        [&] { return std::filesystem::exists(dir_ / "after") && !test_support::slurp(dir_ / "after").empty(); },
        std::chrono::seconds(5), std::chrono::milliseconds(20));
    return !test_support::slurp(dir_ / "before").empty() &&
           test_support::slurp(dir_ / "before") == test_support::slurp(dir_ / "after");
  }

  static std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    return out + "'";
  }

 private:
  void tmux(const std::string& args) {
    const std::string cmd = "tmux -L " + socket_ + " -f /dev/null " + args + " 2>/dev/null";
    [[maybe_unused]] const int rc = std::system(cmd.c_str());
  }
  std::filesystem::path dir_;
  std::string socket_;
};

}  // namespace program_test
