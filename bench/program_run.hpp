#pragma once
// A program timed as a whole process: its output thrown away, its exit
// status kept, so that a run that failed early is never taken for a fast one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench_support {

struct Ran {
  int status = -1;  // as wait4 reports it; -1 when the program did not start
  double seconds = 0;      // from spawn to exit
  double cpu_seconds = 0;  // user and system
  double peak_mib = 0;
  double faults = 0;  // minor and major page faults

  bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

inline double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Runs `program` with a home and an app-data folder of `root`, English, UTC,
// and `more_env`.
inline Ran run_program(const std::filesystem::path& program, const std::filesystem::path& root,
                       const std::vector<std::string>& args, const std::vector<std::string>& more_env = {}) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (root / "home").string(),
                                  "QUORVEL_APP_DATA=" + (root / "app").string(), "LANG=en_US.UTF-8", "TZ=UTC"};
  env.insert(env.end(), more_env.begin(), more_env.end());
  const std::string path = program.string();
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  Ran ran;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return ran;
  rusage usage{};
  ::wait4(pid, &ran.status, 0, &usage);
  ran.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ran.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  ran.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  ran.faults = static_cast<double>(usage.ru_minflt + usage.ru_majflt);
  return ran;
}

// Under `root`: a home, an app-data folder with the installed models of
// `installed` (a build's generated ones), and a library in English whose
// minutes the user's agent writes.
inline bool prepare_installed(const std::filesystem::path& root, const std::filesystem::path& installed) {
  std::error_code ec;
  std::filesystem::create_directories(root / "home", ec);
  std::filesystem::create_directories(root / "app", ec);
  std::filesystem::create_directories(root / "lib" / ".quorvel", ec);
  if (!std::filesystem::exists(root / "app" / "models"))
    std::filesystem::create_directory_symlink(installed / "models", root / "app" / "models", ec);
  std::filesystem::copy_file(installed / "models-verified.json", root / "app" / "models-verified.json",
                             std::filesystem::copy_options::overwrite_existing, ec);
  std::ofstream(root / "lib" / ".quorvel" / "config.json")
      << R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "skill"}})";
  return !ec;
}

}  // namespace bench_support
