// The recorder's cost of one heard line: the line appended to transcript.jsonl
// and the view log brought up to date, at a meeting's fifth minute and at its
// third and twelfth hour. "Files" builds the view from a fresh read of every
// record each time; "Records" from the records kept in memory; "Kept" keeps
// the view itself and emits what changed, as the recorder does. "Notes" adds
// the notes the recorder writes at most every three seconds, here after every
// line (a line comes every four seconds). The meetings are written directly,
// a line every four seconds.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "contract/gate.hpp"
#include "contract/render/card_words.hpp"
#include "contract/session/config.hpp"
#include "contract/session/package_kept.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "contract/view/filler.hpp"
#include "contract/view/live.hpp"
#include "contract/view/regenerate.hpp"
#include "io/settings.hpp"

namespace fs = std::filesystem;
namespace session = core::contract::session;
namespace view = core::contract::view;

namespace {

constexpr double kEvery = 4.0;
// A meeting grows by this many lines at most before it is cut back to its length.
constexpr int kGrowth = 100;

const fs::path& bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("quorvel-view-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

session::TranscriptLine heard(std::uint64_t n) {
  char id[16];
  std::snprintf(id, sizeof id, "u%06llu", static_cast<unsigned long long>(n));
  session::TranscriptLine l;
  l.id = id;
  l.t0 = static_cast<double>(n) * kEvery;
  l.t1 = l.t0 + 3.2;
  l.track = n % 3 == 0 ? session::Track::system : session::Track::mic;
  l.speaker = n % 2 == 0 ? "S1" : "S2";
  l.text = "We should look at the numbers for the second quarter before Friday, item " + std::to_string(n) + ".";
  l.lang = "en";
  l.conf = 0.87;
  l.src = session::Src::live;
  return l;
}

// A meeting recording for `minutes`, with its lines, two named speakers and a summary every five minutes.
session::Session make_meeting(int minutes) {
  static bool installed = [] {
    view::install_filler();
    return true;
  }();
  (void)installed;
  const fs::path library = bench_dir() / ("library-" + std::to_string(minutes));
  fs::remove_all(library);
  (void)session::Config::for_new_library("en").write(library);
  session::Meta meta;
  meta.title = "Quarterly planning";
  meta.started_at = "2024-05-01T09:30:00Z";
  meta.sources = {session::Source::mic, session::Source::system};
  meta.status = "recording";
  session::State state;
  state.state = session::RunState::recording;
  state.pid = static_cast<std::uint32_t>(::getpid());
  auto s = session::Session::create(library, "20240501-0930-quarterly-planning", meta, state);
  if (!s) std::abort();

  const auto lines = static_cast<std::uint64_t>(minutes * 60 / kEvery);
  std::vector<session::TranscriptLine> all;
  for (std::uint64_t n = 1; n <= lines; ++n) all.push_back(heard(n));
  (void)s->rewrite_transcript(all);
  for (int at = 5; at <= minutes; at += 5) {
    session::SummaryLine sum;
    sum.id = "s" + std::to_string(at);
    sum.t0 = (at - 5) * 60.0;
    sum.t1 = at * 60.0;
    sum.lang = "en";
    sum.text = "The team went over the plan for the quarter and who does what.";
    sum.at = "2024-05-01T10:00:00Z";
    (void)s->append_summary(sum);
  }
  session::Speakers speakers;
  speakers.speakers["S1"].name = "Ana";
  speakers.speakers["S2"].name = "Bo";
  if (auto file = s->lock_speakers()) (void)file->write(speakers);
  (void)s->update_state([&](session::State& st) {
    st.audio_s = minutes * 60.0;
    st.utterances = lines;
  });

  core::contract::render::View v;
  v.words = &core::contract::render::Untranslated::shared();
  v.recorder = core::contract::render::Liveness::alive;
  s->set_view(v);
  return std::move(*s);
}

struct Meeting {
  session::Session session;
  // The length of its transcript.jsonl as made.
  std::uintmax_t base = 0;
};

// Each length is made once, and used once the library's settings are old
// enough for the version gate to keep its answer, as in a recorder that has
// run for a while.
const Meeting& meeting(int minutes) {
  static std::map<int, Meeting> made;
  auto it = made.find(minutes);
  if (it != made.end()) return it->second;
  session::Session s = make_meeting(minutes);
  const auto base = fs::file_size(s.transcript_path());
  const fs::path settings = session::Config::path(s.dir().parent_path());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (struct stat st {}; ::stat(settings.c_str(), &st) == 0 && !core::io::settled(st) &&
                          std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return made.emplace(minutes, Meeting{std::move(s), base}).first->second;
}

// Each iteration hears one more line; every kGrowth lines the transcript is
// cut back, off the clock, so the meeting keeps its length.
template <class Refresh>
void run(benchmark::State& state, const Meeting& m, Refresh&& refresh) {
  const session::Session& s = m.session;
  const auto base = m.base;
  fs::resize_file(s.transcript_path(), base);
  const auto first = static_cast<std::uint64_t>(state.range(0) * 60 / kEvery) + 1;
  view::RecorderView recorder = view::RecorderView::in(s.data());
  refresh(recorder);
  std::uint64_t n = first;
  for (auto _ : state) {
    if (n == first + kGrowth) {
      state.PauseTiming();
      fs::resize_file(s.transcript_path(), base);
      n = first;
      refresh(recorder);
      state.ResumeTiming();
    }
    (void)s.append_transcript(heard(n++));
    refresh(recorder);
  }
  state.counters["lines"] = static_cast<double>(first - 1);
}

void BM_RefreshFromFiles(benchmark::State& state) {
  const Meeting& m = meeting(static_cast<int>(state.range(0)));
  const session::Session& s = m.session;
  run(state, m, [&](view::RecorderView& recorder) {
    if (auto v = s.meeting_view()) (void)recorder.emit_at(*v, std::chrono::steady_clock::now());
  });
}
BENCHMARK(BM_RefreshFromFiles)->Arg(5)->Arg(180)->Arg(720)->Unit(benchmark::kMicrosecond);

void BM_RefreshRecords(benchmark::State& state) {
  const Meeting& m = meeting(static_cast<int>(state.range(0)));
  const session::Session& s = m.session;
  session::KeptPackage kept(s);
  run(state, m, [&](view::RecorderView& recorder) {
    if (auto p = kept.now())
      (void)recorder.emit_at(view::MeetingView::of(**p, s.view()), std::chrono::steady_clock::now());
  });
}
BENCHMARK(BM_RefreshRecords)->Arg(5)->Arg(180)->Arg(720)->Unit(benchmark::kMicrosecond);

void BM_RefreshKept(benchmark::State& state) {
  const Meeting& m = meeting(static_cast<int>(state.range(0)));
  const session::Session& s = m.session;
  run(state, m, [&](view::RecorderView& recorder) {
    if (recorder.kept_view(s)) (void)recorder.emit_kept(std::chrono::steady_clock::now());
  });
}
BENCHMARK(BM_RefreshKept)->Arg(5)->Arg(180)->Arg(720)->Unit(benchmark::kMicrosecond);

void BM_RefreshKeptWithNotes(benchmark::State& state) {
  const Meeting& m = meeting(static_cast<int>(state.range(0)));
  const session::Session& s = m.session;
  run(state, m, [&](view::RecorderView& recorder) {
    (void)recorder.refresh(s, std::string_view("en"), std::chrono::steady_clock::now());
  });
}
BENCHMARK(BM_RefreshKeptWithNotes)->Arg(5)->Arg(180)->Arg(720)->Unit(benchmark::kMicrosecond);

// The version gate every write passes, for a file inside a meeting: with the
// library's settings settled, when its answer is kept, and just after they
// were written, when it reads them as it always did.
void BM_GateCheck(benchmark::State& state) {
  const bool settled = state.range(0) == 1;
  const session::Session& s = meeting(5).session;
  if (!settled) (void)session::Config::for_new_library("en").write(bench_dir() / "fresh");
  // The same walk up in both: four folders to the library's settings.
  const fs::path at = settled ? s.transcript_path()
                              : bench_dir() / "fresh" / s.dir().filename() / ".quorvel" / "transcript.jsonl";
  for (auto _ : state) benchmark::DoNotOptimize(core::contract::gate::check(at));
  state.SetLabel(settled ? "settled" : "just written");
}
BENCHMARK(BM_GateCheck)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
