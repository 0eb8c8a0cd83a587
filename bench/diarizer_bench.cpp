// The diarizer over 30 minutes of audio on a generated model, fed in blocks of
// one second as finalisation feeds it: time, peak memory, and the largest
// cache and FIFO seen (they must stay within their lengths).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "speech/sortformer.hpp"

namespace {

using core::speech::sortformer::Sortformer;

void BM_DiarizeThirtyMinutes(benchmark::State& state) {
  const std::size_t total = 30 * 60 * 16000;
  std::vector<float> block(16000);
  for (auto _ : state) {
    auto d = Sortformer::create(QUORVEL_TEST_MODELS "/diarizer/preds.onnx", 4);
    if (!d) {
      state.SkipWithError("the diarizer could not be created");
      return;
    }
    std::size_t rows = 0, most_cache = 0, most_fifo = 0;
    for (std::size_t at = 0; at < total; at += block.size()) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.3f * std::sin(0.001f * static_cast<float>((at + i) % 100003));
      auto got = d->feed(block);
      if (!got) {
        state.SkipWithError("feed failed");
        return;
      }
      rows += got->size();
      most_cache = std::max(most_cache, d->stream().memory().spkcache.d1);
      most_fifo = std::max(most_fifo, d->stream().memory().fifo.d1);
    }
    auto tail = d->flush();
    if (!tail) {
      state.SkipWithError("flush failed");
      return;
    }
    rows += tail->size();
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["rows_owed"] = static_cast<double>(total / 160);
    state.counters["max_spkcache"] = static_cast<double>(most_cache);
    state.counters["max_fifo"] = static_cast<double>(most_fifo);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["audio_s"] = static_cast<double>(total) / 16000.0;
}
BENCHMARK(BM_DiarizeThirtyMinutes)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
