// Resampling and decoding speed, in samples per second, to see their share
// of the pipeline. Decoding makes its input files once with ffmpeg.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "audio/decode.hpp"
#include "audio/resample.hpp"

namespace fs = std::filesystem;
using namespace core::audio;

namespace {

// The fixed seed gives the same samples on every run, so timings from two runs compare like with
// like.
std::vector<float> noise(std::size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// One second of input per iteration, pushed in 20 ms pieces as capture does.
void BM_Resample(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto in = noise(rate);
  // A fiftieth of a second: 882 samples at 44100, 960 at 48000 and 160 at 8000. All three divide
  // evenly, so a second is 50 pieces; the min() below matters only for a rate that leaves a short
  // last piece.
  const std::size_t piece = rate / 50;
  // Made once, outside the timed loop, so each iteration carries on the same stream and the set-up
  // is not measured.
  resample::Resampler r(rate);
  std::vector<float> out;
  for (auto _ : state) {
    out.clear();
    for (std::size_t at = 0; at < in.size(); at += piece)
      r.push(std::span(in).subspan(at, std::min(piece, in.size() - at)), out);
    benchmark::DoNotOptimize(out.data());
  }
  // Items are input samples, while out_per_s takes the nominal 16000 output samples per iteration
  // and does not look at what landed in `out`.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * rate);
  state.counters["out_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 16000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample)->Arg(44100)->Arg(48000)->Arg(8000)->Unit(benchmark::kMillisecond);

const fs::path& bench_dir() {
  // The process id keeps two runs at the same time out of each other's folder.
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("quorvel-audio-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// 60 s of a stereo 44.1 kHz tone sweep in the given codec.
fs::path fixture(const std::string& name, const std::string& codec) {
  const fs::path p = bench_dir() / name;
  // The library may call a benchmark several times to settle its iteration count, and the file is
  // then reused. Only the name is looked up, not the codec, so each codec needs a name of its own.
  if (!fs::exists(p)) {
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i 'sine=frequency=300:sample_rate=44100:duration=60' -ac 2 " +
                            codec + " '" + p.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return p;
}

void BM_Decode(benchmark::State& state, const std::string& name, const std::string& codec) {
  const fs::path in = fixture(name, codec);
  if (in.empty()) {
    state.SkipWithError("ffmpeg could not make the input");
    return;
  }
  for (auto _ : state) {
    auto out = decode::to_wav_16k_mono(in, bench_dir() / "out");
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
  }
  // Source samples (one channel's frames) decoded per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 60 * 44100);
}
BENCHMARK_CAPTURE(BM_Decode, aac_m4a, std::string("aac.m4a"), std::string("-c:a aac -b:a 128k"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, alac_m4a, std::string("alac.m4a"), std::string("-c:a alac"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, mp3, std::string("a.mp3"), std::string("-c:a libmp3lame"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, wav, std::string("a.wav"), std::string("-c:a pcm_s16le"))->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of BENCHMARK_MAIN() because the folder shared by the decoding runs can go
// only after the last of them.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
