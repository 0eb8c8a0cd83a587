// The recorder process on replayed two-track speech: `quorvel _run` records
// a meeting from QUORVEL_CAPTURE_REPLAY until the replay runs out, and the
// process's CPU time and peak memory are read from wait4. The replay hands
// audio out on the wall clock, so the run is shorter than ten minutes and its
// CPU time is scaled to ten minutes of audio. The run records without
// transcription (the program's pinned speech models are not on this
// machine), so the engines' own share is reported as zero and the figures
// are the recorder's alone: capture, segment files, the silent chain's state,
// view and notes, the control socket and the finishing.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "contract/session/session.hpp"
#include "contract/view/filler.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;

constexpr double seconds_recorded = 60.0;
constexpr double scaled_to = 600.0;

fs::path wav(const fs::path& dir, const std::string& name, const std::string& words, const std::string& voice) {
  const fs::path raw = dir / (name + "-raw.wav");
  const fs::path out = dir / (name + ".wav");
  // The words again and again, to the length of the run.
  const std::string command = "espeak-ng -v " + voice + " -w '" + raw.string() + "' '" + words + "' && sox '" +
                              raw.string() + "' -r 16000 -c 1 -b 16 '" + out.string() + "' pad 0 2 repeat 20 trim 0 " +
                              std::to_string(seconds_recorded);
  if (std::system(command.c_str()) != 0) return {};
  return out;
}

void RecorderProcess(benchmark::State& state) {
  core::contract::view::install_filler();
  const fs::path root = fs::temp_directory_path() / ("quorvel-recorder-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "lib" / ".quorvel");
  std::ofstream(root / "lib" / ".quorvel" / "config.json")
      << R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "skill"}})";
  const auto mic = wav(root, "mic", "we should ship the recorder this week and test it on real meetings", "en-us");
  const auto sys = wav(root, "system", "agreed, and the other side will review the plan tomorrow", "en-gb");
  double cpu_s = 0.0;
  long peak_kib = 0;
  int n = 0;
  for (auto _ : state) {
    session::Meta meta;
    meta.title = "Bench";
    meta.started_at = "2026-01-01T09:00:00Z";
    meta.sources = {session::Source::mic, session::Source::system};
    meta.device.name = "bench";
    meta.status = "idle";
    auto made = session::Session::create(root / "lib", "20260101-0900-bench-ab1" + std::to_string(n++), meta, {});
    if (!made) {
      state.SkipWithError("the meeting could not be made");
      break;
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + root.string(),
                                    "QUORVEL_APP_DATA=" + (root / "app").string(), "TZ=UTC",
                                    "QUORVEL_CAPTURE_REPLAY=" + mic.string() + "," + sys.string()};
    std::vector<std::string> args = {QUORVEL_BIN_PATH, "_run", made->dir().string(), "--source", "both"};
    const pid_t kid = ::fork();
    if (kid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(kid, &status, 0, &usage);
    cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    peak_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the recorder failed");
  }
  state.counters["audio_s"] = seconds_recorded;
  state.counters["cpu_s"] = cpu_s;
  state.counters["cpu_s_per_10min"] = cpu_s * scaled_to / seconds_recorded;
  state.counters["cpu_pct"] = 100.0 * cpu_s / seconds_recorded;
  state.counters["peak_rss_mb"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["engines_cpu_s"] = 0.0;
  fs::remove_all(root);
}
BENCHMARK(RecorderProcess)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
