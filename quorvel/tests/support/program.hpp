#pragma once
// Runs the built program as a process, with its own home and app-data folder
// under a temporary root: its exit code and what it printed.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace program_test {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Scratch {
 public:
  Scratch() {
    root_ = fs::temp_directory_path() /
            ("quorvel-run-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(home());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const fs::path& root() const { return root_; }
  // How long one run may take before it is killed.
  void set_deadline(std::chrono::milliseconds deadline) { deadline_ = deadline; }
  fs::path home() const { return root_ / "home"; }
  fs::path app() const { return root_ / "app"; }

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
    for (const auto& e : env) {
      const auto name = e.substr(0, e.find('=') + 1);
      std::erase_if(environment, [&](const std::string& x) { return x.starts_with(name); });
      environment.push_back(e);
    }
    const fs::path out = root_ / "stdout";
    const fs::path err = root_ / "stderr";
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
  std::string out_so_far() const { return slurp(root_ / "stdout"); }

  // A program that hangs is killed at the deadline and reported as timed_out.
  Outcome wait(pid_t kid) const {
    const fs::path out = root_ / "stdout";
    const fs::path err = root_ / "stderr";
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + deadline_;
    Outcome r;
    while (::waitpid(kid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(kid, SIGKILL);
        ::waitpid(kid, &status, 0);
        r.timed_out = true;
        break;
      }
      ::usleep(1000);
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

 private:
  fs::path root_;
  std::chrono::milliseconds deadline_{60'000};
};

}  // namespace program_test
