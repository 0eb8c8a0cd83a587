#pragma once
// A terminal of tmux's own for the program's in-place lines: one window of
// 100 by 30 running one command with a clean environment, its screen read
// back as text and its exit code left in a file.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/poll.hpp"

namespace program_test {

class Terminal {
 public:
  // `env` as "NAME=value"; `args` after the program.
  Terminal(const std::filesystem::path& dir, const std::vector<std::string>& env, const std::string& program,
           const std::vector<std::string>& args)
      : dir_(dir) {
    static std::atomic<int> count{0};
    socket_ = "quorvel-term-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
    std::string line = "env -i";
    for (const auto& e : env) line += " " + quoted(e);
    line += " " + quoted(program);
    for (const auto& a : args) line += " " + quoted(a);
    const std::string d = quoted(dir.string());
    const std::string script = line + "; echo $? > " + d + "/code.tmp; mv " + d + "/code.tmp " + d + "/code; sleep 600";
    tmux("new-session -d -x 100 -y 30 " + quoted("sh -c " + quoted(script)));
  }
  ~Terminal() { tmux("kill-server"); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  std::string screen() {
    const std::filesystem::path out = dir_ / "screen";
    tmux("capture-pane -p -J -S -200 > " + quoted(out.string()));
    return test_support::slurp(out);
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
