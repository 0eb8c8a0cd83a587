// `transcribe` of 10 and 60 minutes of two-voice speech as a whole process,
// with the generated models installed, beside the engines it runs, run bare
// in a child of this process on the same file with the same models and
// threads: decoding, the diarizer fed one second at a time on its 4 threads
// while the offline recogniser loads beside it, and the recogniser on the
// pieces the diarizer's rows give, one engine thread each and as many pieces
// at once as there are processors. The engines are created the way the
// command creates them on its second run, their trials answered by the
// verdicts the command kept.
//
// A file run detects no voice (the diarizer finds the turns) and embeds a
// voice only for a cluster it must merge, which it did not here; both are
// timed after the floor on their own, the detector over the whole track and
// the embedder on every turn, and "wall_x_all" and "cpu_x_all" are the
// command against the floor with them added.
//
// "own_pct" is the command's CPU less the floor's, against the floor's CPU,
// the command's counting its recorder child; "peak_rss_MiB" is the largest
// of the command's processes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "program_run.hpp"

#include "audio/load.hpp"
#include "models/manifest.hpp"
#include "models/roles.hpp"
#include "pipeline/rehear.hpp"
#include "platform.hpp"
#include "speech/embedder.hpp"
#include "speech/recognizer.hpp"
#include "speech/sortformer.hpp"
#include "speech/trial.hpp"
#include "speech/vad.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sp = core::speech;
using namespace std::chrono;

constexpr std::size_t RATE = 16000;

struct Cost {
  double wall_s = 0, cpu_s = 0, peak_rss_mib = 0;
};

// The floor, and the detector and embedder timed after it.
struct Bare {
  Cost floor, vad, embed;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double own_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A turn of each voice with pauses, repeated to `minutes`.
fs::path speech(const fs::path& dir, int minutes) {
  const fs::path out = dir / ("speech-" + std::to_string(minutes) + ".wav");
  if (fs::exists(out)) return out;
  const std::string a = (dir / "a.wav").string(), b = (dir / "b.wav").string(), block = (dir / "block.wav").string();
  const bool made =
      shell("espeak-ng -v en-us -s 150 -w '" + a +
            "' 'let us look at the budget for the next quarter and then at the hiring plan' && espeak-ng -v en-gb "
            "-s 140 -w '" + b + "' 'the sales went up in the north and the costs went down again this month' && sox '" +
            a + "' '" + b + "' -r 16000 -c 1 -b 16 '" + block + "' pad 0.5 1.2");
  if (!made) return {};
  std::FILE* p = ::popen(("soxi -D '" + block + "'").c_str(), "r");
  double block_s = 0;
  if (p) {
    if (std::fscanf(p, "%lf", &block_s) != 1) block_s = 0;
    ::pclose(p);
  }
  if (block_s <= 0) return {};
  const int repeats = static_cast<int>(minutes * 60.0 / block_s);
  if (!shell("sox '" + block + "' '" + out.string() + "' repeat " + std::to_string(repeats))) return {};
  return out;
}

bool prepare(const fs::path& root) { return bench_support::prepare_installed(root, QUORVEL_INSTALLED_MODELS); }

std::optional<Cost> command(const fs::path& root, const fs::path& file, int n) {
  const std::string program = QUORVEL_PROGRAM;
  std::vector<std::string> args = {program, "--library", (root / "lib").string(), "transcribe", file.string(),
                                   "--title", "Run " + std::to_string(n), "--json"};
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (root / "home").string(),
                                  "QUORVEL_APP_DATA=" + (root / "app").string()};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const double before_cpu = seconds(before.ru_utime) + seconds(before.ru_stime);
  const auto t0 = steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  // The recorder leaves the command's process group and outlives its parent's
  // wait: as this process's subreaper it comes back to us, and its usage is
  // counted once it is reaped.
  int status = 0;
  bool ok = false;
  double peak_kib = 0;
  for (;;) {
    int st = 0;
    rusage one{};
    const pid_t done = ::wait4(-1, &st, 0, &one);
    if (done < 0) break;
    if (done == pid) {
      status = st;
      ok = true;
    }
    peak_kib = std::max(peak_kib, static_cast<double>(one.ru_maxrss));
  }
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  Cost c;
  c.wall_s = duration<double>(steady_clock::now() - t0).count();
  c.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime) - before_cpu;
  c.peak_rss_mib = peak_kib / 1024.0;
  return c;
}

struct Clock {
  steady_clock::time_point t0 = steady_clock::now();
  double c0 = own_cpu_s();
  Cost since() const { return {duration<double>(steady_clock::now() - t0).count(), own_cpu_s() - c0, 0}; }
};

std::optional<Bare> bare(const fs::path& root, const fs::path& file) {
  // The command's app data and its helper: the trials it passed are not run again.
  ::setenv("QUORVEL_APP_DATA", (root / "app").c_str(), 1);
  sp::use_helper(sp::Helper{QUORVEL_PROGRAM, {"_trial"}});
  const auto* manifest = core::models::manifest::builtin();
  if (!manifest) return std::nullopt;
  auto models = core::models::roles::ModelSet::resolve(*manifest, root / "app" / "models", std::nullopt);
  if (!models) return std::nullopt;
  Bare out;
  const Clock floor;
  auto pcm = core::audio::load(file, root / "scratch.f32");
  if (!pcm) return std::nullopt;
  const std::span<const float> samples(pcm->samples);

  auto loading = std::async(std::launch::async, [&] { return sp::Recognizer::create(*models, 1, {}); });
  auto diarizer = sp::sortformer::Sortformer::create(models->diarizer, 4);
  if (!diarizer) return std::nullopt;
  std::vector<float> rows;
  const auto keep = [&](const std::vector<sp::sortformer::Row>& got) {
    for (const auto& r : got) rows.insert(rows.end(), r.begin(), r.end());
  };
  for (std::size_t at = 0; at < samples.size(); at += RATE) {
    auto got = diarizer->feed(samples.subspan(at, std::min(RATE, samples.size() - at)));
    if (!got) return std::nullopt;
    keep(*got);
  }
  auto tail = diarizer->flush();
  if (!tail) return std::nullopt;
  keep(*tail);

  namespace rehear = core::pipeline::rehear;
  auto recognizer = loading.get();
  if (!recognizer) return std::nullopt;
  const auto pieces = rehear::pieces(rows, samples.size());
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> workers;
    for (std::uint32_t w = 0; w < std::max<std::uint32_t>(core::platform::usable_processors(), 1); ++w)
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < pieces.size(); i = next++) {
          const auto end = std::min<std::uint64_t>(pieces[i].end, samples.size());
          benchmark::DoNotOptimize(recognizer->recognize(samples.subspan(pieces[i].first, end - pieces[i].first)));
        }
      });
  }
  out.floor = floor.since();

  const Clock vad_clock;
  auto vad = sp::vad::Vad::create(models->vad, sp::VadSettings::live());
  if (!vad) return std::nullopt;
  for (std::size_t at = 0; at < samples.size(); at += RATE) {
    vad->accept(samples.subspan(at, std::min(RATE, samples.size() - at)));
    benchmark::DoNotOptimize(vad->drain());
  }
  vad->flush();
  benchmark::DoNotOptimize(vad->drain());
  out.vad = vad_clock.since();

  const Clock embed_clock;
  auto embedder = sp::embedder::Embedder::create(models->speaker, 1);
  if (!embedder) return std::nullopt;
  for (const auto& turn : rehear::turns(rows, core::contract::session::Track::mic)) {
    const auto first = std::min<std::size_t>(static_cast<std::size_t>(turn.t0 * RATE), samples.size());
    const auto end = std::min<std::size_t>(static_cast<std::size_t>(turn.t1 * RATE), samples.size());
    if (end > first) benchmark::DoNotOptimize(embedder->embed(samples.subspan(first, end - first)));
  }
  out.embed = embed_clock.since();
  return out;
}

// Each figure's median over the runs.
Cost median(std::vector<Cost> all) {
  if (all.empty()) return {};
  const auto mid = [&](double Cost::*field) {
    std::vector<double> v;
    for (const auto& c : all) v.push_back(c.*field);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  return {mid(&Cost::wall_s), mid(&Cost::cpu_s), mid(&Cost::peak_rss_mib)};
}

// The bare engines run in a child of their own: a spawned process starts
// from this one's memory until it executes, and its peak would count ours.
std::optional<Bare> bare_apart(const fs::path& root, const fs::path& file) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t kid = ::fork();
  if (kid < 0) return std::nullopt;
  if (kid == 0) {
    ::close(fds[0]);
    const auto got = bare(root, file);
    const Bare c = got.value_or(Bare{{-1, -1, -1}, {}, {}});
    const bool written = ::write(fds[1], &c, sizeof c) == static_cast<ssize_t>(sizeof c);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  Bare c{};
  const bool read_all = ::read(fds[0], &c, sizeof c) == static_cast<ssize_t>(sizeof c);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(kid, &status, 0);
  if (!read_all || c.floor.cpu_s < 0) return std::nullopt;
  return c;
}

void BM_Transcribe(benchmark::State& state) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const int minutes = static_cast<int>(state.range(0));
  const fs::path root = fs::temp_directory_path() / ("quorvel-transcribe-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const fs::path file = speech(root, minutes);
  if (file.empty() || !prepare(root)) {
    state.SkipWithError("the speech file or the folders could not be made");
    return;
  }
  std::vector<Cost> runs, bares, vads, embeds, alls;
  int n = 0;
  for (auto _ : state) {
    auto c = command(root, file, n++);
    if (!c) {
      state.SkipWithError("transcribe failed");
      break;
    }
    runs.push_back(*c);
    auto b = bare_apart(root, file);
    if (!b) {
      state.SkipWithError("the bare engines failed");
      break;
    }
    bares.push_back(b->floor);
    vads.push_back(b->vad);
    embeds.push_back(b->embed);
    alls.push_back({b->floor.wall_s + b->vad.wall_s + b->embed.wall_s, b->floor.cpu_s + b->vad.cpu_s + b->embed.cpu_s, 0});
    state.SetIterationTime(c->wall_s);
  }
  const Cost run = median(runs), engines = median(bares), all = median(alls);
  state.counters["cmd_wall_s"] = run.wall_s;
  state.counters["cmd_cpu_s"] = run.cpu_s;
  state.counters["bare_wall_s"] = engines.wall_s;
  state.counters["bare_cpu_s"] = engines.cpu_s;
  state.counters["own_pct"] = engines.cpu_s > 0 ? 100.0 * (run.cpu_s - engines.cpu_s) / engines.cpu_s : 0.0;
  // The goal: at most 1.15 of the bare engines, in wall time and in CPU.
  state.counters["wall_x"] = engines.wall_s > 0 ? run.wall_s / engines.wall_s : 0.0;
  state.counters["cpu_x"] = engines.cpu_s > 0 ? run.cpu_s / engines.cpu_s : 0.0;
  state.counters["peak_rss_MiB"] = run.peak_rss_mib;
  state.counters["vad_cpu_s"] = median(vads).cpu_s;
  state.counters["embed_cpu_s"] = median(embeds).cpu_s;
  state.counters["wall_x_all"] = all.wall_s > 0 ? run.wall_s / all.wall_s : 0.0;
  state.counters["cpu_x_all"] = all.cpu_s > 0 ? run.cpu_s / all.cpu_s : 0.0;
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_Transcribe)->Arg(10)->Arg(60)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
