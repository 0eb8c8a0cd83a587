// Live capture on a private sound server (as the tests start one): how long
// opening both tracks takes, and what polling costs in CPU time per second of
// audio on both tracks, the sound client's own thread and resampling included.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>

#include "capture/pulse/capture.hpp"
#include "capture/sound_server.hpp"

namespace {

using namespace std::chrono_literals;
using core::capture::Request;
using core::capture::pulse::PulseCapture;

const Request both{2s, true, true};

test_support::SoundServer& server() {
  static test_support::SoundServer running;
  return running;
}

double cpu_seconds() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(used.ru_utime) + seconds(used.ru_stime);
}

void OpenBothTracks(benchmark::State& state) {
  if (!server().up()) return state.SkipWithError("the sound server did not start");
  for (auto _ : state) {
    auto capture = PulseCapture::open(both);
    if (!capture) return state.SkipWithError("capture did not open");
    (*capture)->stop();
  }
}
BENCHMARK(OpenBothTracks)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// One iteration is one second of audio on each track; its time is the CPU
// the whole process spent on it.
void PollOneSecondOfBothTracks(benchmark::State& state) {
  if (!server().up()) return state.SkipWithError("the sound server did not start");
  auto capture = PulseCapture::open(both);
  if (!capture) return state.SkipWithError("capture did not open");
  constexpr std::size_t per_iteration = 2 * core::capture::rate;
  for (auto _ : state) {
    const double start = cpu_seconds();
    std::size_t samples = 0;
    while (samples < per_iteration) {
      for (const auto& block : (*capture)->poll(100ms).blocks) samples += block.samples.size();
    }
    state.SetIterationTime(cpu_seconds() - start);
  }
  (*capture)->stop();
}
BENCHMARK(PollOneSecondOfBothTracks)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
