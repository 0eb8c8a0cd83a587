// `label` of a speaker in meetings of 27 seconds, 5 minutes and 3 hours of
// two-voice speech, run as the built program with the generated models
// installed: the meeting transcribed once, then the speaker named and the
// voice enrolled. "peak_rss_MiB" is the label's largest resident size, which
// should not grow with the meeting: an enrolment takes 30 seconds of voice.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "program_run.hpp"

namespace {

namespace fs = std::filesystem;

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A turn of each voice with pauses, repeated to `seconds`.
fs::path speech(const fs::path& dir, int seconds) {
  const fs::path out = dir / ("speech-" + std::to_string(seconds) + ".wav");
  const std::string a = (dir / "a.wav").string(), b = (dir / "b.wav").string(), block = (dir / "block.wav").string();
  if (!fs::exists(block) &&
      !shell("espeak-ng -v en-us -s 150 -w '" + a +
             "' 'let us look at the budget for the next quarter and then at the hiring plan' && espeak-ng -v "
             "en-gb+f3 -s 140 -w '" + b +
             "' 'the sales went up in the north and the costs went down again this month' && sox '" + a + "' '" + b +
             "' -r 16000 -c 1 -b 16 '" + block + "' pad 0.5 1.2"))
    return {};
  if (!shell("sox '" + block + "' '" + out.string() + "' repeat 9999 trim 0 " + std::to_string(seconds))) return {};
  return out;
}

bool prepare(const fs::path& root) { return bench_support::prepare_installed(root, QUORVEL_INSTALLED_MODELS); }

void BM_Label(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const fs::path root = fs::temp_directory_path() / ("quorvel-label-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const fs::path file = speech(root, seconds);
  if (file.empty() || !prepare(root)) {
    state.SkipWithError("the speech file or the folders could not be made");
    return;
  }
  const std::string library = (root / "lib").string();
  const std::string meeting = "m" + std::to_string(seconds);
  if (!bench_support::run_program(QUORVEL_PROGRAM, root, {"--library", library, "transcribe", file.string(), "--out", meeting})
           .ok()) {
    state.SkipWithError("transcribe failed");
    return;
  }
  double peak = 0, wall = 0;
  int n = 0;
  for (auto _ : state) {
    // A new name each time: every run enrols a voice and takes it from the last name.
    auto ran = bench_support::run_program(QUORVEL_PROGRAM, root,
                                          {"--library", library, "label", meeting, "S1", "Person " + std::to_string(n++)});
    if (!ran.ok()) {
      state.SkipWithError("label failed");
      break;
    }
    peak = std::max(peak, ran.peak_mib);
    wall += ran.seconds;
    state.SetIterationTime(ran.seconds);
  }
  state.counters["peak_rss_MiB"] = peak;
  state.counters["wall_s"] = n > 0 ? wall / n : 0.0;
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_Label)->Arg(27)->Arg(300)->Arg(3 * 3600)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
