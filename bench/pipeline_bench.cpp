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
//
// The second run is a meeting of three hours and five minutes through the
// same pipeline and engines, fed as fast as the worker takes it: the
// process's CPU (every thread of it) per minute of audio, read over the ten
// minutes around the fifth minute and the ten around the third hour, and the
// worker's own share of it. The two should be the same: a line costs the
// recorder as much late in a meeting as early on.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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

core::models::roles::ModelSet test_models() {
  core::models::roles::ModelSet models;
  models.encoder = MODELS / "offline" / "encoder.onnx";
  models.decoder = MODELS / "offline" / "decoder.onnx";
  models.joiner = MODELS / "offline" / "joiner.onnx";
  models.tokens = MODELS / "offline" / "tokens.txt";
  models.vad = QUORVEL_SILERO_VAD;
  models.speaker = MODELS / "embedder.onnx";
  return models;
}

// A meeting recording now, in a folder of `dir`, rendered in English.
std::optional<session::Session> recording_meeting(const std::filesystem::path& dir, const std::string& name) {
  session::Meta meta;
  meta.title = "Bench";
  meta.started_at = "2024-05-01T09:30:00Z";
  meta.status = "recording";
  session::State st;
  st.state = session::RunState::recording;
  auto meeting = session::Session::create(dir, "20240501-0930-bench-" + name, meta, st);
  if (!meeting) return std::nullopt;
  core::contract::render::View v;
  v.words = &core::contract::render::Untranslated::shared();
  meeting->set_view(v);
  return std::move(*meeting);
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

double process_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What the run had spent by the time the worker took an utterance.
struct Mark {
  std::uint64_t utterances = 0;
  double process_cpu = 0, worker_cpu = 0, engines_cpu = 0;
};

struct Timed final : core::pipeline::worker::Engines {
  sp::Recognizer recognizer;
  sp::embedder::Embedder embedder;
  double* engines_s;
  double* worker_cpu_s;
  double* engines_thread_cpu_s;
  double first_cpu = -1;
  // When given: the utterances taken so far, and a mark every `mark_every` of them.
  std::atomic<std::uint64_t>* taken = nullptr;
  std::vector<Mark>* marks = nullptr;
  std::uint64_t mark_every = 50;
  Timed(sp::Recognizer r, sp::embedder::Embedder e, double* a, double* b, double* c)
      : recognizer(std::move(r)), embedder(std::move(e)), engines_s(a), worker_cpu_s(b), engines_thread_cpu_s(c) {}
  ~Timed() override { *worker_cpu_s = thread_cpu_s() - first_cpu; }
  void count() {
    if (!taken) return;
    const std::uint64_t n = taken->fetch_add(1) + 1;
    if (marks && n % mark_every == 0)
      marks->push_back({n, process_cpu_s(), thread_cpu_s() - first_cpu, *engines_thread_cpu_s});
  }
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
  sp::Recognition recognize(std::span<const float> s) override {
    count();
    return timed([&] { return recognizer.recognize(s); });
  }
  std::optional<std::vector<float>> embed(std::span<const float> s) override {
    return timed([&] { return embedder.embed(s); });
  }
};

void BM_TenMinutesThroughThePipeline(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("quorvel-pipeline-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto tracks = ten_minutes(dir);
  core::contract::view::install_filler();

  const auto models = test_models();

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
    auto meeting = recording_meeting(dir, std::to_string(run++));
    if (!meeting) {
      state.SkipWithError("no meeting");
      return;
    }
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

// The turns of `ten_minutes` again and again, made as they are fed.
struct Repeated {
  std::vector<float> near, far;
  std::size_t period() const { return near.size() + far.size() + 2 * RATE; }
  float mic(std::size_t at) const {
    const std::size_t q = at % period();
    return q < near.size() ? near[q] : 0.0f;
  }
  float system(std::size_t at) const {
    const std::size_t q = at % period(), from = near.size() + RATE;
    return q >= from && q - from < far.size() ? far[q - from] : 0.0f;
  }
};

void BM_CostPerMinuteAtMinuteFiveAndHourThree(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("quorvel-age-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Repeated turns{spoken("Let us look at the budget for the next quarter, then at the hiring plan.", "en", dir),
                 spoken("The sales went up in the north and the costs went down again.", "en+f3", dir)};
  if (turns.near.empty() || turns.far.empty()) {
    state.SkipWithError("no speech");
    return;
  }
  core::contract::view::install_filler();
  const auto models = test_models();
  constexpr double minutes = 185.0;
  const auto total = static_cast<std::size_t>(minutes * 60.0) * RATE;

  for (auto _ : state) {
    auto meeting = recording_meeting(dir, "age");
    auto r = sp::Recognizer::create(models, 2, {});
    auto e = sp::embedder::Embedder::create(models.speaker, 1);
    if (!meeting || !r || !e) {
      state.SkipWithError("no meeting or no engines");
      return;
    }
    double engines = 0, worker_cpu = 0, engines_cpu = 0;
    std::atomic<std::uint64_t> taken{0};
    std::vector<Mark> marks;
    marks.reserve(20000);
    auto timed = std::make_unique<Timed>(std::move(*r), std::move(*e), &engines, &worker_cpu, &engines_cpu);
    timed->taken = &taken;
    timed->marks = &marks;
    core::pipeline::live::Config config;
    config.models = models;
    config.default_lang = "en";
    auto live = core::pipeline::live::Live::start(*meeting, config, {core::pipeline::Track::mic, core::pipeline::Track::system},
                                                  nullptr, 0.0, std::move(timed));
    if (!live) {
      state.SkipWithError("the pipeline did not start");
      return;
    }
    // Fed ahead of the worker by a few turns at most, far below what the
    // channel holds, so that no utterance is dropped.
    std::size_t turns_fed = 0;
    for (std::size_t p = 0; p < total; p += 1600) {
      std::vector<core::capture::Block> blocks(2);
      blocks[0].track = core::capture::Which::mic;
      blocks[1].track = core::capture::Which::system;
      blocks[0].samples.resize(1600);
      blocks[1].samples.resize(1600);
      for (std::size_t i = 0; i < 1600; ++i) {
        blocks[0].samples[i] = turns.mic(p + i);
        blocks[1].samples[i] = turns.system(p + i);
      }
      (*live)->feed(std::move(blocks));
      if ((p + 1600) / turns.period() == turns_fed) continue;
      turns_fed = (p + 1600) / turns.period();
      const auto until = steady_clock::now() + milliseconds(200);
      while (turns_fed > 8 + taken.load() / 2 && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
    }
    auto outcome = (*live)->close(minutes * 60.0);
    if (!outcome) {
      state.SkipWithError("the pipeline failed");
      return;
    }
    // Speech dropped unheard would make the late minutes cheaper.
    if (auto st = meeting->read_state(); st && st->untranscribed_s) state.SkipWithError("utterances were dropped");

    // The utterances come evenly: minute m is reached at m / minutes of them.
    const double per_minute = static_cast<double>(taken.load()) / minutes;
    auto mark_at = [&](double minute) {
      const auto n = static_cast<std::uint64_t>(minute * per_minute);
      return *std::min_element(marks.begin(), marks.end(), [&](const Mark& a, const Mark& b) {
        return (a.utterances > n ? a.utterances - n : n - a.utterances) <
               (b.utterances > n ? b.utterances - n : n - b.utterances);
      });
    };
    auto window = [&](double from, double to, const char* name) {
      const Mark a = mark_at(from), b = mark_at(to);
      const double heard = static_cast<double>(b.utterances - a.utterances) / per_minute;
      state.counters[std::string(name) + "_cpu_s_per_min"] = (b.process_cpu - a.process_cpu) / heard;
      state.counters[std::string(name) + "_worker_own_s_per_min"] =
          (b.worker_cpu - b.engines_cpu - (a.worker_cpu - a.engines_cpu)) / heard;
      return (b.process_cpu - a.process_cpu) / heard;
    };
    if (marks.size() < 4) {
      state.SkipWithError("too few utterances");
      return;
    }
    const double early = window(1.0, 11.0, "min5");
    const double late = window(175.0, 185.0, "hour3");
    state.counters["late_vs_early_pct"] = 100.0 * (late - early) / early;
    state.counters["utterances"] = static_cast<double>(outcome->utterances);
    state.counters["recognised"] = static_cast<double>(outcome->recognised);
    state.counters["lines_at_end"] = static_cast<double>(taken.load());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CostPerMinuteAtMinuteFiveAndHourThree)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
