// The echo canceller's cost: microphone samples cleaned per second, the far
// end echoed into the microphone 30 ms late at half its level.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "audio/aec.hpp"

namespace {

std::vector<float> far_end(std::size_t n) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = (i / 4000) % 2 ? d(gen) : 0.0f;  // quarter-second bursts
  return out;
}

void BM_EchoCanceller(benchmark::State& state) {
  const std::size_t n = 16'000 * 10;
  const auto far = far_end(n);
  std::vector<float> mic(n, 0.0f);
  for (std::size_t i = 480; i < n; ++i) mic[i] = 0.5f * far[i - 480];
  for (auto _ : state) {
    auto c = core::audio::aec::Canceller::make();
    for (std::size_t at = 0; at < n; at += 1600) {
      c->push_far(std::span(far).subspan(at, 1600));
      c->push_mic(std::span(mic).subspan(at, 1600));
      c->run(false);
      benchmark::DoNotOptimize(c->take_output());
    }
    c->finish();
    benchmark::DoNotOptimize(c->take_output());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_EchoCanceller)->Unit(benchmark::kMillisecond);

// The level meter alone, per sample: on speech-like input, and on exact
// digital silence after speech (a muted microphone, a silent output), where
// the filters' state decays towards zero.
void BM_LevelMeter(benchmark::State& state) {
  const bool silent = state.range(0) == 1;
  const std::size_t n = 16'000 * 10;
  const auto speech = far_end(n);
  const std::vector<float> zeros(n, 0.0f);
  core::audio::aec::LevelMeter meter;
  meter.push(speech);
  if (silent) meter.push(zeros);  // several seconds of decay first
  const auto& input = silent ? zeros : speech;
  for (auto _ : state) {
    meter.push(input);
    benchmark::DoNotOptimize(meter.frames());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetLabel(silent ? "zeros after speech" : "speech");
}
BENCHMARK(BM_LevelMeter)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
