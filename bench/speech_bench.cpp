// Each speech engine on 60 s of espeak-ng speech, with the tiny generated
// test models (and the real silero detector). The "rtf" counter is the
// real-time factor: seconds of work per second of audio. With models of a few
// kilobytes these figures are the engines' own cost around the network: audio
// features, decoding and the library's calls, the floor under a real model.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "speech/embedder.hpp"
#include "speech/online.hpp"
#include "speech/recognizer.hpp"
#include "speech/trial.hpp"
#include "speech/vad.hpp"

namespace {

namespace sp = core::speech;

constexpr double SECONDS = 60.0;
constexpr std::size_t RATE = 16000;
const std::filesystem::path MODELS = QUORVEL_TEST_MODELS;

// One minute of speech: a paragraph spoken by espeak-ng, repeated to length.
const std::vector<float>& minute() {
  static const std::vector<float> audio = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("quorvel-speech-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto wav = dir / "s.wav";
    const auto raw = dir / "s.f32";
    const std::string command =
        "espeak-ng -w '" + wav.string() +
        "' 'Good morning everyone. Let us look at the budget for the next quarter, then at the hiring plan, "
        "and finally at the questions you sent in before the meeting.' && sox '" +
        wav.string() + "' -r 16000 -c 1 -t f32 '" + raw.string() + "'";
    std::vector<float> once;
    if (std::system(command.c_str()) == 0) {
      std::ifstream in(raw, std::ios::binary);
      float v = 0;
      while (in.read(reinterpret_cast<char*>(&v), sizeof v)) once.push_back(v);
    }
    std::filesystem::remove_all(dir);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(SECONDS) * RATE);
    while (!once.empty() && out.size() < static_cast<std::size_t>(SECONDS) * RATE) out.push_back(once[out.size() % once.size()]);
    return out;
  }();
  return audio;
}

std::span<const float> piece(std::size_t at, std::size_t n) {
  const auto& audio = minute();
  return std::span<const float>(audio).subspan(at, std::min(n, audio.size() - at));
}

void rtf(benchmark::State& state) {
  state.counters["rtf"] =
      benchmark::Counter(SECONDS * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_OfflineRecognizer(benchmark::State& state) {
  const auto dir = MODELS / "offline";
  auto rec = sp::Recognizer::create(
      sp::recognizer::Files{dir / "encoder.onnx", dir / "decoder.onnx", dir / "joiner.onnx", dir / "tokens.txt", {}},
      static_cast<std::uint32_t>(state.range(0)), {});
  if (!rec) return state.SkipWithError(rec.error().message().c_str());
  for (auto _ : state) {
    // Utterances of 20 s, as the live worker hands them over.
    for (std::size_t at = 0; at < minute().size(); at += 20 * RATE) {
      benchmark::DoNotOptimize(rec->recognize(piece(at, 20 * RATE)));
    }
  }
  rtf(state);
}
BENCHMARK(BM_OfflineRecognizer)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CaptionRecognizer(benchmark::State& state) {
  const auto dir = MODELS / "streaming";
  auto rec = sp::online::OnlineRecognizer::create(
      sp::online::PreviewFiles{dir / "encoder.onnx", dir / "decoder.onnx", dir / "joiner.onnx", dir / "tokens.txt"}, 1);
  if (!rec) return state.SkipWithError(rec.error().message().c_str());
  for (auto _ : state) {
    auto stream = rec->stream();
    for (std::size_t at = 0; at < minute().size(); at += RATE / 10) {  // 100 ms blocks
      rec->accept(*stream, piece(at, RATE / 10));
      rec->decode(*stream);
      benchmark::DoNotOptimize(rec->partial(*stream));
    }
  }
  rtf(state);
}
BENCHMARK(BM_CaptionRecognizer)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VoiceDetector(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto vad = sp::vad::Vad::create(QUORVEL_SILERO_VAD, sp::VadSettings::live());
    state.ResumeTiming();
    if (!vad) return state.SkipWithError(vad.error().message().c_str());
    for (std::size_t at = 0; at + 512 <= minute().size(); at += 512) {
      vad->accept(piece(at, 512));
      benchmark::DoNotOptimize(vad->drain());
    }
  }
  rtf(state);
}
BENCHMARK(BM_VoiceDetector)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SpeakerEmbedder(benchmark::State& state) {
  auto embedder = sp::embedder::Embedder::create(MODELS / "embedder.onnx", 1);
  if (!embedder) return state.SkipWithError(embedder.error().message().c_str());
  for (auto _ : state) {
    for (std::size_t at = 0; at < minute().size(); at += 5 * RATE) {  // utterances of 5 s
      benchmark::DoNotOptimize(embedder->embed(piece(at, 5 * RATE)));
    }
  }
  rtf(state);
}
BENCHMARK(BM_SpeakerEmbedder)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Creating the recogniser: 0 with its trial in a forked child, 1 with the
// good verdict a helper left kept for the same model files (no trial at all).
void BM_RecognizerCreate(benchmark::State& state) {
  const auto dir = MODELS / "offline";
  const sp::recognizer::Files files{dir / "encoder.onnx", dir / "decoder.onnx", dir / "joiner.onnx", dir / "tokens.txt", {}};
  const auto app = std::filesystem::temp_directory_path() / ("quorvel-trial-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(app);
  ::setenv("QUORVEL_APP_DATA", app.c_str(), 1);
  if (state.range(0) == 1) {
    sp::use_helper(sp::Helper{"/bin/true", {}});
    if (!sp::Recognizer::create(files, 1, {})) return state.SkipWithError("no recogniser");
  }
  for (auto _ : state) benchmark::DoNotOptimize(sp::Recognizer::create(files, 1, {}));
  sp::use_helper(std::nullopt);
  std::filesystem::remove_all(app);
}
BENCHMARK(BM_RecognizerCreate)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
