#pragma once
// Runs the built program as a process, with its own home and app-data folder
// under a temporary root: its exit code and what it printed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/no_namespaces.hpp"
#include "support/temp_dir.hpp"

namespace program_test {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
  // The largest resident set the program reached, in kilobytes.
  long peak_kb = 0;
};

using test_support::slurp;

class Scratch {
 public:
  Scratch() { fs::create_directories(home()); }

  const fs::path& root() const { return dir_.path(); }
  // How long one run may take before it is killed as hung, stretched for a
  // sanitized run. Without it a run may take nearly as long as the suite
  // lets the whole test take: a busy machine only makes a run slower, and a
  // hang still ends as timed_out with what the program printed.
  void set_deadline(std::chrono::milliseconds deadline) { deadline_ = deadline; }
  // The program is run where it can make no namespace, as on a system that allows none.
  void without_namespaces() { no_namespaces_.emplace(); }
  // The program runs under this umask instead of the test's.
  void set_umask(mode_t mask) { umask_ = mask; }
  // The program runs with at most this much address space (ulimit -v); 0 lifts the limit again.
  void limit_address_space(std::size_t bytes) { address_space_ = bytes; }
  fs::path home() const { return dir_ / "home"; }
  fs::path app() const { return dir_ / "app"; }
  // Points this process's HOME and QUORVEL_APP_DATA at the program's folders,
  // for what the test writes in process, until the scratch goes.
  void share_home() {
    env_.set("HOME", home().string());
    env_.set("QUORVEL_APP_DATA", app().string());
  }

  // Where the program's standard output goes: a file the outcome reads, a
  // device that is always full, or nowhere (the stream closed).
  enum class Stdout { captured, full_device, closed };

  // The program with a clean environment plus `env` entries ("NAME=value").
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              Stdout to = Stdout::captured) const {
    return wait(start(args, env, to));
  }

  // The program started and left running; `wait` gives its outcome.
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              Stdout to = Stdout::captured) const {
    const char* bin = std::getenv("QUORVEL_BIN");
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + home().string(),
                                            "QUORVEL_APP_DATA=" + app().string(), "TZ=UTC", "LANG=en_US.UTF-8"};
    for (auto& e : test_support::sanitizer_options()) environment.push_back(std::move(e));
    for (const auto& e : env) {
      const auto name = e.substr(0, e.find('=') + 1);
      std::erase_if(environment, [&](const std::string& x) { return x.starts_with(name); });
      environment.push_back(e);
    }
    const fs::path out = dir_ / "stdout";
    const fs::path err = dir_ / "stderr";
    const pid_t kid = ::fork();
    if (kid == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      if (to == Stdout::captured) ::dup2(o, 1);
      if (to == Stdout::full_device) {
        const int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, 1);
        ::close(full);
      }
      if (to == Stdout::closed) ::close(1);
      ::dup2(e, 2);
      ::close(o);
      ::close(e);
      ::close(in);
      if (no_namespaces_ && !no_namespaces_->enter()) ::_exit(125);
      if (umask_) ::umask(*umask_);
      if (address_space_ > 0) {
        const rlimit limit{address_space_, address_space_};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
      }
      std::vector<char*> argv{const_cast<char*>(bin ? bin : "quorvel")};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<std::string> copy = environment;
      std::vector<char*> envp;
      for (auto& e2 : copy) envp.push_back(e2.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return kid;
  }

  // What a started program printed so far.
  std::string out_so_far() const { return slurp(dir_ / "stdout"); }

  // A program that hangs is killed at the deadline and reported as timed_out.
  Outcome wait(pid_t kid) const {
    const fs::path out = dir_ / "stdout";
    const fs::path err = dir_ / "stderr";
    int status = 0;
    const auto until = std::chrono::steady_clock::now() +
                       (deadline_ ? *deadline_ * test_support::slowdown()
                                  : std::chrono::milliseconds(test_support::suite_limit() - std::chrono::seconds(20)));
    Outcome r;
    struct rusage usage {};
    while (::wait4(kid, &status, WNOHANG, &usage) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(kid, SIGKILL);
        ::wait4(kid, &status, 0, &usage);
        r.timed_out = true;
        break;
      }
      ::usleep(1000);
    }
    r.peak_kb = usage.ru_maxrss;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

 private:
  test_support::TempDir dir_{"run"};
  test_support::Env env_;
  std::optional<std::chrono::milliseconds> deadline_;
  std::optional<test_support::NoNamespaces> no_namespaces_;
  std::optional<mode_t> umask_;
  std::size_t address_space_ = 0;
};

}  // namespace program_test
