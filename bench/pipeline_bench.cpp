// Ten minutes of two-track speech through the live pipeline with the tiny
// generated test models and the real silero detector, fed as fast as it is
// taken. Beside the engines' own time (recognising and embedding, timed
// around each call) it reports what the pipeline costs by itself: the
// recorder thread's CPU for taking the audio in, less what its two engines
// (the voice detector and the echo canceller's library, each run alone over
// the same audio) take of it, that is the level followers, the segmenting,
// the canceller's own bookkeeping and releasing; and the worker thread's CPU
// outside the engine calls (attribution, appends, state, speakers, view and
// notes). "own_pct" is those two against the engines' time.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "contract/render/card_words.hpp"
#include "contract/session/session.hpp"
#include "contract/view/filler.hpp"
#include "audio/aec.hpp"
#include "pipeline/live.hpp"
#include "speech/embedder.hpp"
#include "speech/recognizer.hpp"
#include "speech/vad.hpp"

namespace {

namespace sp = core::speech;
namespace session = core::contract::session;
using namespace std::chrono;

constexpr std::size_t RATE = 16000;
constexpr std::size_t SECONDS = 600;
const std::filesystem::path MODELS = QUORVEL_TEST_MODELS;

double thread_cpu_s() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::vector<float> spoken(const std::string& words, const std::string& voice, const std::filesystem::path& dir) {
  const auto wav = dir / "s.wav";
  const auto raw = dir / "s.f32";
  const std::string command = "espeak-ng -v '" + voice + "' -w '" + wav.string() + "' '" + words + "' && sox '" +
                              wav.string() + "' -r 16000 -c 1 -t f32 '" + raw.string() + "'";
  std::vector<float> out;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(raw, std::ios::binary);
    float v = 0;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) out.push_back(v);
  }
  return out;
}

// Turns: the microphone speaks, then the system track, each followed by a pause.
struct Tracks {
  std::vector<float> mic, system;
};
Tracks ten_minutes(const std::filesystem::path& dir) {
  const auto near = spoken("Let us look at the budget for the next quarter, then at the hiring plan.", "en", dir);
  const auto far = spoken("The sales went up in the north and the costs went down again.", "en+f3", dir);
  Tracks t{std::vector<float>(SECONDS * RATE, 0.0f), std::vector<float>(SECONDS * RATE, 0.0f)};
  for (std::size_t at = 0; !near.empty() && at + near.size() + far.size() + 2 * RATE < t.mic.size();) {
    std::copy(near.begin(), near.end(), t.mic.begin() + static_cast<std::ptrdiff_t>(at));
    at += near.size() + RATE;
    std::copy(far.begin(), far.end(), t.system.begin() + static_cast<std::ptrdiff_t>(at));
    at += far.size() + RATE;
  }
  return t;
}

struct Timed final : core::pipeline::worker::Engines {
  sp::Recognizer recognizer;
  sp::embedder::Embedder embedder;
  double* engines_s;
  double* worker_cpu_s;
  double* engines_thread_cpu_s;
  double first_cpu = -1;
  Timed(sp::Recognizer r, sp::embedder::Embedder e, double* a, double* b, double* c)
      : recognizer(std::move(r)), embedder(std::move(e)), engines_s(a), worker_cpu_s(b), engines_thread_cpu_s(c) {}
  ~Timed() override { *worker_cpu_s = thread_cpu_s() - first_cpu; }
  template <class F>
  auto timed(F f) {
    if (first_cpu < 0) first_cpu = thread_cpu_s();
    const auto w0 = steady_clock::now();
    const double c0 = thread_cpu_s();
    auto r = f();
    *engines_thread_cpu_s += thread_cpu_s() - c0;
    *engines_s += duration<double>(steady_clock::now() - w0).count();
    return r;
  }
  sp::Recognition recognize(std::span<const float> s) override { return timed([&] { return recognizer.recognize(s); }); }
  std::optional<std::vector<float>> embed(std::span<const float> s) override {
    return timed([&] { return embedder.embed(s); });
  }
};

void BM_TenMinutesThroughThePipeline(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("quorvel-pipeline-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto tracks = ten_minutes(dir);
  core::contract::view::install_filler();

  core::models::roles::ModelSet models;
  models.encoder = MODELS / "offline" / "encoder.onnx";
  models.decoder = MODELS / "offline" / "decoder.onnx";
  models.joiner = MODELS / "offline" / "joiner.onnx";
  models.tokens = MODELS / "offline" / "tokens.txt";
  models.vad = QUORVEL_SILERO_VAD;
  models.speaker = MODELS / "embedder.onnx";

  // The engines of taking in, alone over the same audio, to tell their share
  // of it: the voice detector over both tracks, and the echo canceller's
  // library over every 10 ms frame of both.
  double vad_s = 0;
  for (const auto* track : {&tracks.mic, &tracks.system}) {
    auto vad = sp::vad::Vad::create(models.vad, sp::VadSettings::live());
    const double c0 = thread_cpu_s();
    for (std::size_t p = 0; p + 512 <= track->size(); p += 512) vad->accept(std::span(*track).subspan(p, 512));
    vad->flush();
    (void)vad->drain();
    vad_s += thread_cpu_s() - c0;
  }
  double aec_s = 0;
  if (auto engine = core::audio::aec::webrtc_engine()) {
    constexpr std::size_t FRAME = core::audio::aec::FRAME;
    std::array<float, FRAME> far{}, near{};
    const int delay_ms = static_cast<int>(core::audio::aec::START_LEAD * 1000 / 16000);
    const double c0 = thread_cpu_s();
    for (std::size_t p = 0; p + FRAME <= tracks.mic.size(); p += FRAME) {
      std::copy_n(tracks.system.begin() + static_cast<std::ptrdiff_t>(p), FRAME, far.begin());
      std::copy_n(tracks.mic.begin() + static_cast<std::ptrdiff_t>(p), FRAME, near.begin());
      engine->render(far);
      engine->capture(near, delay_ms);
      if (p % (10 * FRAME) == 0) (void)engine->erle();
    }
    aec_s = thread_cpu_s() - c0;
  }

  double feed_cpu = 0, engines = 0, worker_cpu = 0, engines_cpu = 0, utterances = 0;
  int run = 0;
  for (auto _ : state) {
    session::Meta meta;
    meta.title = "Bench";
    meta.started_at = "2024-05-01T09:30:00Z";
    meta.status = "recording";
    session::State st;
    st.state = session::RunState::recording;
    auto meeting = session::Session::create(dir, "20240501-0930-bench-" + std::to_string(run++), meta, st);
    if (!meeting) {
      state.SkipWithError("no meeting");
      return;
    }
    core::contract::render::View v;
    v.words = &core::contract::render::Untranslated::shared();
    meeting->set_view(v);
    auto r = sp::Recognizer::create(models, 2, {});
    auto e = sp::embedder::Embedder::create(models.speaker, 1);
    if (!r || !e) {
      state.SkipWithError("no engines");
      return;
    }
    core::pipeline::live::Config config;
    config.models = models;
    config.default_lang = "en";
    auto live = core::pipeline::live::Live::start(*meeting, config, {core::pipeline::Track::mic, core::pipeline::Track::system},
                                                  nullptr, 0.0,
                                                  std::make_unique<Timed>(std::move(*r), std::move(*e), &engines,
                                                                          &worker_cpu, &engines_cpu));
    const double c0 = thread_cpu_s();
    for (std::size_t p = 0; p < tracks.mic.size(); p += 1600) {
      std::vector<core::capture::Block> blocks(2);
      blocks[0].track = core::capture::Which::mic;
      blocks[0].samples.assign(tracks.mic.begin() + static_cast<std::ptrdiff_t>(p),
                               tracks.mic.begin() + static_cast<std::ptrdiff_t>(p + 1600));
      blocks[1].track = core::capture::Which::system;
      blocks[1].samples.assign(tracks.system.begin() + static_cast<std::ptrdiff_t>(p),
                               tracks.system.begin() + static_cast<std::ptrdiff_t>(p + 1600));
      (*live)->feed(std::move(blocks));
    }
    feed_cpu += thread_cpu_s() - c0;
    auto outcome = (*live)->close(static_cast<double>(SECONDS));
    if (outcome) utterances += static_cast<double>(outcome->utterances);
  }
  std::filesystem::remove_all(dir);
  const double n = static_cast<double>(state.iterations());
  const double worker_own = worker_cpu - engines_cpu;
  state.counters["engines_s"] = engines / n;
  state.counters["feed_cpu_s"] = feed_cpu / n;
  state.counters["vad_cpu_s"] = vad_s;
  state.counters["aec_cpu_s"] = aec_s;
  state.counters["worker_own_cpu_s"] = worker_own / n;
  state.counters["utterances"] = utterances / n;
  const double feed_own = std::max(feed_cpu / n - vad_s - aec_s, 0.0);
  state.counters["feed_own_cpu_s"] = feed_own;
  state.counters["own_pct"] = 100.0 * (worker_own / n + feed_own) / (engines / n);
}
BENCHMARK(BM_TenMinutesThroughThePipeline)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
