// Starting the program: `--version`, `--help` and `status` of an empty
// library as whole processes, each run side by side with the floor, a C++
// program that links only the standard library (startup_floor), in turns
// (floor, command, floor, command, ...). Medians of the wall time, the CPU
// time and the page faults of each; "x" is the command's median wall time
// over the floor's, the goal at most 1.5.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Ran {
  bool ok = false;
  double wall_ms = 0, cpu_ms = 0, faults = 0;
};

double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

Ran run(const std::string& program, const std::vector<std::string>& args, const fs::path& root) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (root / "home").string(),
                                  "QUORVEL_APP_DATA=" + (root / "app").string(), "LANG=en_US.UTF-8", "TZ=UTC"};
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Ran ran;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return ran;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ran.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ran.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  ran.faults = static_cast<double>(usage.ru_minflt + usage.ru_majflt);
  ran.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ran;
}

// A home, an app-data folder and an empty library, removed at exit.
struct Root {
  fs::path path = fs::temp_directory_path() / ("quorvel-startup-bench-" + std::to_string(::getpid()));
  Root() {
    fs::create_directories(path / "home");
    fs::create_directories(path / "app");
    fs::create_directories(path / "library" / ".quorvel");
    std::ofstream(path / "library" / ".quorvel" / "config.json")
        << R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "skill"}})";
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& root() {
  static const Root made;
  return made.path;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_Start(benchmark::State& state, std::vector<std::string> args) {
  if (args == std::vector<std::string>{"status"}) args = {"--library", (root() / "library").string(), "status"};
  std::vector<double> floor_wall, floor_cpu, floor_faults, wall, cpu, faults;
  for (auto _ : state) {
    const Ran floor = run(QUORVEL_FLOOR, {}, root());
    const Ran command = run(QUORVEL_PROGRAM, args, root());
    if (!floor.ok || !command.ok) {
      state.SkipWithError("a run failed");
      return;
    }
    floor_wall.push_back(floor.wall_ms);
    floor_cpu.push_back(floor.cpu_ms);
    floor_faults.push_back(floor.faults);
    wall.push_back(command.wall_ms);
    cpu.push_back(command.cpu_ms);
    faults.push_back(command.faults);
    state.SetIterationTime(command.wall_ms / 1e3);
  }
  state.counters["floor_ms"] = median(floor_wall);
  state.counters["floor_cpu_ms"] = median(floor_cpu);
  state.counters["floor_faults"] = median(floor_faults);
  state.counters["cmd_ms"] = median(wall);
  state.counters["cmd_cpu_ms"] = median(cpu);
  state.counters["cmd_faults"] = median(faults);
  state.counters["x"] = median(floor_wall) > 0 ? median(wall) / median(floor_wall) : 0;
  state.counters["cpu_x"] = median(floor_cpu) > 0 ? median(cpu) / median(floor_cpu) : 0;
}

BENCHMARK_CAPTURE(BM_Start, version, std::vector<std::string>{"--version"})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(101);
BENCHMARK_CAPTURE(BM_Start, help, std::vector<std::string>{"--help"})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(101);
BENCHMARK_CAPTURE(BM_Start, status_empty, std::vector<std::string>{"status"})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(101);

}  // namespace

BENCHMARK_MAIN();
