// Exporting a 3-hour meeting (two tracks, a line every 3 to 5 s on each, six
// speakers, Chinese and English text, a summary every 5 minutes, minutes in
// both languages) to each format with the built program: the time from spawn
// to exit and the peak resident memory of the command or any child it ran
// (the typesetting engine for the PDF); beside the PDFs, the engine alone on
// the same requests, their floor (the goal: an export at most 1.1 of it).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "program_run.hpp"

#include "contract/minutes/record.hpp"
#include "contract/render/here.hpp"
#include "contract/session/config.hpp"
#include "contract/session/session.hpp"
#include "contract/session/transcript.hpp"
#include "export/export.hpp"
#include "export/pdf.hpp"

namespace fs = std::filesystem;
namespace session = core::contract::session;
namespace minutes = core::contract::minutes;

extern char** environ;

namespace {

constexpr double kLength = 3 * 3600.0;
constexpr const char* kName = "20240501-0900-weekly-review-ab12";

const char* const zh_words[] = {"我们", "今天", "讨论", "项目", "进度", "下周", "发布", "测试", "客户", "预算"};
const char* const en_words[] = {"we", "should", "ship", "the", "release", "next", "week", "budget", "review", "plan"};

// The language is drawn first, then a length of 8 to 17 words. English words are parted by spaces
// and Chinese ones run together, each with its own full stop.
std::string sentence(std::mt19937& rng) {
  const bool zh = rng() % 2 == 0;
  std::string out;
  for (int i = 0, n = 8 + static_cast<int>(rng() % 10); i < n; ++i) {
    if (!zh && !out.empty()) out += ' ';
    out += zh ? zh_words[rng() % std::size(zh_words)] : en_words[rng() % std::size(en_words)];
  }
  return out + (zh ? "。" : ".");
}

// Builds the whole meeting on disk in its constructor and removes it in its destructor, so the
// folder lives exactly as long as the object. A step that must succeed throws, since a
// half-written meeting would make the timings meaningless.
struct Meeting {
  fs::path root;

  Meeting() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quorvel-export-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
    root = tmpl;
    const fs::path library = root / "library";
    const fs::path config = session::Config::path(library);
    fs::create_directories(config.parent_path());
    std::ofstream(config) << R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "skill"}})";
    fs::create_directories(root / "home");
    fs::create_directories(root / "out");

    // One generator feeds the transcript, the summaries and the minutes in turn. An extra draw
    // anywhere changes all the text after it, and with it the sizes being compared.
    std::mt19937 rng(7);
    session::Meta meta;
    meta.title = "Weekly review";
    meta.started_at = "2024-05-01T09:00:00Z";
    meta.ended_at = "2024-05-01T12:00:00Z";
    meta.status = "done";
    session::State state;
    state.state = session::RunState::done;
    state.duration_s = kLength;
    auto made = session::Session::create(library, kName, meta, state);
    if (!made) throw std::runtime_error(made.error().message());
    const session::Session& s = *made;
    std::uint64_t id = 1;
    std::vector<std::string> ids;
    // The tracks are written one after the other, so the transcript holds all microphone lines
    // before the first system line, and ids follow the order of writing, not of time.
    for (int track = 0; track < 2; ++track) {
      // Steps run from 3.0 to 4.999 s and a line lasts 2.8 s, so lines on one track never overlap.
      // At about 4 s a step, that makes some 2,700 lines a track.
      for (double t = 1.0 + track * 1.7; t < kLength; t += 3.0 + (rng() % 2000) / 1000.0) {
        session::TranscriptLine l;
        l.id = fmt::format("u{:06}", id++);
        l.t0 = t;
        l.t1 = t + 2.8;
        l.track = track == 0 ? session::Track::mic : session::Track::system;
        l.speaker = fmt::format("S{}", 1 + rng() % 6);
        l.text = sentence(rng);
        l.conf = 0.9;
        ids.push_back(l.id);
        if (auto done = s.append_transcript(l); !done) throw std::runtime_error(done.error().message());
      }
    }
    // Only whole windows count: the last starts at 10,500 s and ends at 10,800, which gives 36
    // summaries, s1 to s36.
    for (double t = 0; t + 300 <= kLength; t += 300) {
      session::SummaryLine line;
      line.id = fmt::format("s{}", static_cast<int>(t / 300) + 1);
      line.t0 = t;
      line.t1 = t + 300;
      line.lang = "en";
      for (int k = 0; k < 4; ++k) line.text += sentence(rng);
      line.background.push_back({"release", "The build that goes to customers.", "https://example.org/release"});
      line.at = "2024-05-01T12:00:00Z";
      (void)s.append_summary(line);
    }
    // One record for each language, though the sentences in both are a random mix of Chinese and
    // English. The references are drawn from the ids gathered above, so each cites a line that
    // exists.
    for (std::string lang : {"en", "zh"}) {
      minutes::Minutes m;
      m.lang = lang;
      m.at = "2024-05-01T12:05:00Z";
      // Every second sentence ends a paragraph, so the six make three.
      for (int k = 0; k < 6; ++k) m.summary += sentence(rng) + (k % 2 ? "\n\n" : " ");
      for (int k = 0; k < 20; ++k) m.recap.push_back({sentence(rng), {ids[rng() % ids.size()], ids[rng() % ids.size()]}});
      for (int k = 0; k < 10; ++k) {
        minutes::NextStep step;
        step.todo = sentence(rng);
        step.refs = {ids[rng() % ids.size()]};
        m.next_steps.push_back(step);
      }
      if (auto done = minutes::write(s.dir(), m); !done) throw std::runtime_error(done.error().message());
    }
  }
  ~Meeting() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The benchmarks share this one meeting: the first to ask pays for building it, outside its timed
// part, and it is removed as the program exits.
const Meeting& meeting() {
  static const Meeting m;
  return m;
}

using bench_support::Ran;

Ran run_program(const std::vector<std::string>& args) {
  return bench_support::run_program(QUORVEL_PROGRAM, meeting().root, args);
}

void BM_Export3h(benchmark::State& state, std::vector<std::string> format) {
  const fs::path root = meeting().root;
  double peak = 0;
  for (auto _ : state) {
    const fs::path out = root / "out" / fmt::format("x{}", state.iterations());
    std::vector<std::string> args{"--library", (root / "library").string(), "export", kName};
    args.insert(args.end(), format.begin(), format.end());
    args.insert(args.end(), {"--out", out.string()});
    Ran ran = run_program(args);
    if (!ran.ok()) {
      state.SkipWithError("the export failed");
      return;
    }
    state.SetIterationTime(ran.seconds);
    peak = std::max(peak, ran.peak_mib);
    std::error_code ec;
    // A size is given only for a single output file; when the export makes a folder the counter
    // reads 0.
    state.counters["bytes"] = static_cast<double>(fs::is_directory(out) ? 0 : fs::file_size(out, ec));
    // Clears the output so that the next iteration finds its path free; the time was already set
    // above, so this is not counted.
    fs::remove_all(out, ec);
  }
  state.counters["peak_rss_MiB"] = peak;
}

// The floor of the PDF: the typesetting engine alone on the same requests
// (both documents in one run, the fonts already chosen), timed in this process.
void BM_PdfEngineAlone(benchmark::State& state, std::string lang) {
  namespace ex = core::exporting;
  auto s = session::Session::new_from_path(meeting().root / "library" / kName);
  if (!s) {
    state.SkipWithError("the meeting does not open");
    return;
  }
  s->set_view(core::contract::render::here());
  auto docs = ex::documents(*s, "en", lang);
  // Two separate outcomes end the run here: an error while making the documents, and a success
  // that holds none.
  if (!docs || !*docs) {
    state.SkipWithError("no documents");
    return;
  }
  // The list points into `docs`, which must stay alive until engine_input() has read it. The
  // summaries are a second document, present only for some meetings.
  std::vector<const ex::Document*> list{&(*docs)->main};
  if ((*docs)->summaries) list.push_back(&*(*docs)->summaries);
  // Prepared once before the loop, so the floor holds the typesetting and not the making of its
  // input.
  auto input = ex::pdf::engine_input(list, {"Noto Sans CJK SC"});
  if (!input) {
    state.SkipWithError(input.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto pdfs = ex::pdf::typeset(*input);
    if (!pdfs) {
      state.SkipWithError(pdfs.error().message().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// Both functions set their own iteration time, so each registration needs UseManualTime(); without
// it the report would rest on this process's CPU time, which leaves out the spawned program.
BENCHMARK_CAPTURE(BM_Export3h, md, std::vector<std::string>{"--to", "md"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Export3h, vtt, std::vector<std::string>{"--to", "vtt"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Export3h, docx_en, std::vector<std::string>{"--to", "docx", "--lang", "en"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Export3h, pdf_en, std::vector<std::string>{"--to", "pdf", "--lang", "en"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Export3h, pdf_zh, std::vector<std::string>{"--to", "pdf", "--lang", "zh"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
// Read each against the PDF export of the same language: if the engine alone took 10 s, the goal
// would allow the export 11 s.
BENCHMARK_CAPTURE(BM_PdfEngineAlone, en, std::string("en"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_PdfEngineAlone, zh, std::string("zh"))->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
