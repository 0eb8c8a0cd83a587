// Starting the program: `--version`, `--help` and `status` of an empty
// library as whole processes, each run side by side with the floor, a C++
// program that links only the standard library (startup_floor), in turns
// (floor, command, floor, command, ...). Medians of the wall time, the CPU
// time and the page faults of each; "x" is the command's median wall time
// over the floor's, the goal at most 1.5.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program_run.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::Ran;
using bench_support::run_program;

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
    const Ran floor = run_program(QUORVEL_FLOOR, root(), {});
    const Ran command = run_program(QUORVEL_PROGRAM, root(), args);
    if (!floor.ok() || !command.ok()) {
      state.SkipWithError("a run failed");
      return;
    }
    floor_wall.push_back(floor.seconds * 1e3);
    floor_cpu.push_back(floor.cpu_seconds * 1e3);
    floor_faults.push_back(floor.faults);
    wall.push_back(command.seconds * 1e3);
    cpu.push_back(command.cpu_seconds * 1e3);
    faults.push_back(command.faults);
    state.SetIterationTime(command.seconds);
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
