// `doctor` on a library of 200 finished meetings, each keeping a recording,
// run as the built program: the whole report with the generated models
// installed (hashed once, then read from the verified-models cache), the
// recordings surveyed and the retention (kept for good) left alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "program_run.hpp"

#include "contract/session/manifest.hpp"
#include "contract/session/session.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/state.hpp"

namespace fs = std::filesystem;
namespace session = core::contract::session;

namespace {

constexpr int kMeetings = 200;

// Makes the missing parent folders first, since opening a stream does not create them.
void spill(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Scene {
  fs::path root;
};

// Built on the first call and kept for the life of the process, so the set-up is paid once,
// however often the path is asked for.
const Scene& scene() {
  static const Scene s = [] {
    Scene out;
    out.root = fs::temp_directory_path() / fmt::format("doctor-bench-{}", ::getpid());
    // Process ids come round again, so a folder left under the same name is cleared before the
    // library is laid out.
    fs::remove_all(out.root);
    const fs::path library = out.root / "library";
    spill(library / ".quorvel" / "config.json",
          R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "skill"}})");
    ::setenv("HOME", (out.root / "home").c_str(), 1);
    ::setenv("QUORVEL_APP_DATA", (out.root / "app").c_str(), 1);
    fs::create_directories(out.root / "app");
    const fs::path installed = QUORVEL_INSTALLED_MODELS;
    std::error_code ec;
    // The models are linked, which spares copying them, but their cache file is copied, so that
    // writing to it in the scene leaves the installed one as it was. Without that file the app
    // folder simply stays without models.
    if (fs::exists(installed / "models-verified.json")) {
      fs::create_directory_symlink(installed / "models", out.root / "app" / "models", ec);
      fs::copy_file(installed / "models-verified.json", out.root / "app" / "models-verified.json", ec);
    }
    for (int i = 0; i < kMeetings; ++i) {
      session::Meta meta;
      meta.title = fmt::format("Meeting {}", i);
      // Days stop at 28, so the date exists in every month: meeting 30 gets month 7, day 3.
      meta.started_at = fmt::format("2024-{:02}-{:02}T10:00:00Z", 1 + i % 12, 1 + i % 28);
      meta.sources = {session::Source::mic};
      meta.status = "done";
      session::State state;
      state.state = session::RunState::done;
      state.since = meta.started_at;
      auto made = session::Session::create(library, fmt::format("2024{:04}-1000-m{}-ab12", i, i), meta, state);
      if (!made) continue;
      spill(made->dir() / "audio" / "mic-0.wav", std::string(4096, 'a'));
      session::AudioManifest manifest;
      manifest.root = session::ManifestRoot::inline_;
      // The segment must carry the name of the file just written under audio/, or manifest and
      // folder would disagree.
      manifest.segments.push_back({"mic-0.wav", session::Track::mic, meta.started_at, 0, 1.0, std::string(64, '0')});
      (void)session::AudioManifest::write_json(made->manifest_path(), manifest);
    }
    return out;
  }();
  return s;
}

using bench_support::Ran;

Ran run_doctor() {
  const fs::path root = scene().root;
  return bench_support::run_program(QUORVEL_PROGRAM, root, {"--json", "--library", (root / "library").string(), "doctor"},
                                    {"QUORVEL_FREE_BYTES=50000000000"});
}

void BM_Doctor200Meetings(benchmark::State& state) {
  (void)run_doctor();  // the first run hashes what the cache does not know yet
  double peak = 0;
  for (auto _ : state) {
    const Ran ran = run_doctor();
    // A non-zero exit code still counts as a finished run; only a doctor that did not exit by
    // itself, such as one ended by a signal, spoils the measurement.
    if (!WIFEXITED(ran.status)) {
      state.SkipWithError("doctor did not finish");
      return;
    }
    state.SetIterationTime(ran.seconds);
    peak = std::max(peak, ran.peak_mib);
  }
  state.counters["peak_rss_MiB"] = peak;
  std::error_code ec;
  // scene() does not build the folder a second time, so nothing may run doctor after this point.
  fs::remove_all(scene().root, ec);
}

// The fixed count lets the function run once with five iterations, with no trial calls to find a
// count; the removal at its end relies on that.
BENCHMARK(BM_Doctor200Meetings)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
