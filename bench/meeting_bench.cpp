// How reading and deriving a meeting grows with its length. Synthesises
// meetings of 30 minutes, 3 hours and 12 hours through the core's own writers
// (two tracks, a line every 3 to 5 s on each, 4 to 8 speakers, Chinese,
// English and mixed text, summaries every 5 minutes, speakers.json, queued
// jobs, re-recognised and relabelled lines, echoes), times each step on each,
// then prints every step's growth exponent between sizes: the log of the time
// ratio over the log of the size ratio (1 is linear).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contract/layout.hpp"
#include "contract/minutes/record.hpp"
#include "contract/render.hpp"
#include "contract/render/here.hpp"
#include "contract/session/config.hpp"
#include "contract/session/package.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/session.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/state.hpp"
#include "contract/session/transcript.hpp"
#include "contract/view/live.hpp"
#include "contract/view/log.hpp"
#include "contract/view/meeting_view.hpp"
#include "contract/view/regenerate.hpp"

namespace fs = std::filesystem;
namespace session = core::contract::session;
namespace view = core::contract::view;

namespace {

// Lengths in seconds. The index of an entry here is also the benchmark argument, the position in
// Meetings::dirs and the inner key of Collecting::ms, so a new size also needs a name below, a
// wider range in STEP and another column in main's tables.
constexpr double sizes_s[] = {30 * 60.0, 3 * 3600.0, 12 * 3600.0};
// Kept parallel to sizes_s; used both as column heads and, after an "m", as the meetings' folder
// names.
constexpr const char* size_names[] = {"30min", "3h", "12h"};

// Each character here takes three bytes in UTF-8, which sentence relies on when it counts
// characters.
const char* const zh_words[] = {"我们", "今天", "讨论", "一下", "这个", "项目", "的", "进度", "下周", "发布",
                                "测试", "需要", "再", "确认", "客户", "反馈", "预算", "方案", "问题", "好的"};
const char* const en_words[] = {"we",     "should", "ship",  "the",   "release", "next",   "week",
                                "budget", "review", "plan",  "client", "said",   "that",   "works",
                                "fine",   "let's",  "check", "again", "later",   "today"};

// Kind 0 is Chinese, 1 English and 2 a word-by-word mix. The length drawn is 20 to 60 characters,
// which the last word and the closing mark may overrun a little.
std::string sentence(std::mt19937& rng) {
  const int kind = static_cast<int>(rng() % 3);
  const std::size_t want = 20 + rng() % 41;
  std::string out;
  std::size_t chars = 0;
  while (chars < want) {
    const bool zh = kind == 0 || (kind == 2 && rng() % 2 == 0);
    if (zh) {
      std::string w = zh_words[rng() % std::size(zh_words)];
      out += w;
      // Bytes to characters: "我们" is 6 bytes and counts as 2.
      chars += w.size() / 3;
    } else {
      if (!out.empty()) out += ' ';
      std::string w = en_words[rng() % std::size(en_words)];
      out += w;
      chars += w.size() + 1;
    }
    if (rng() % 7 == 0) {
      out += zh ? "，" : ",";
      ++chars;
    }
  }
  // Mixed text closes with the Chinese full stop too; synthesise looks for that mark to choose a
  // line's language.
  out += kind == 1 ? "." : "。";
  return out;
}

// Turns an offset in seconds into a time of day counted from 09:00. The division and remainder
// bind before the sum, so 43200 s gives 9 + 12, or 21:00:00. Hours wrap after 22, which keeps the
// text a valid time for longer offsets, and fractions of a second are cut off.
std::string stamp(double s) {
  const long t = static_cast<long>(s);
  return fmt::format("2024-05-01T{:02}:{:02}:{:02}Z", 9 + t / 3600 % 14, t / 60 % 60, t % 60);
}

// Writes one meeting of `length_s` seconds into `library`; returns its folder.
fs::path synthesise(const fs::path& library, const std::string& name, double length_s) {
  // Seeded from the length alone, so a given size draws the same numbers in every run and timings
  // can be compared between runs. Adding or removing a draw anywhere below changes all the text
  // that follows it.
  std::mt19937 rng(static_cast<unsigned>(length_s));
  session::Meta meta;
  meta.title = "Weekly review " + name;
  meta.started_at = "2024-05-01T09:00:00Z";
  meta.ended_at = stamp(length_s);
  meta.sources = {session::Source::mic, session::Source::system};
  meta.device = {"bench", "linux", "1.0"};
  meta.status = "done";
  session::State state;
  state.state = session::RunState::done;
  state.since = meta.started_at;
  // The three durations agree, so the record describes a finished meeting with no audio left to
  // transcribe.
  state.duration_s = length_s;
  state.audio_s = length_s;
  state.transcribed_s = length_s;
  state.pending_intelligence.push_back(session::Pending::new_(session::Kind::minutes, "en", std::nullopt));
  state.pending_intelligence.push_back(session::Pending::new_(session::Kind::summary, "zh", "0:300"));
  state.pending_intelligence.push_back(session::Pending::new_(session::Kind::names, "en", std::nullopt));
  auto made = session::Session::create(library, name, meta, state);
  if (!made) throw std::runtime_error(made.error().message());
  const session::Session& s = *made;

  const int people = 4 + static_cast<int>(rng() % 5);
  session::Speakers speakers;
  // Shared by both tracks, so no id is handed out twice. It starts at 1, which the quoted
  // references further down count on.
  std::uint64_t next_id = 1;
  std::vector<session::TranscriptLine> system_recent;
  for (int track = 0; track < 2; ++track) {
    // The microphone's lines start at 1.0 s and the system's at 2.7 s, so the tracks interleave in
    // time although they are written one after the other.
    for (double t = 1.0 + track * 1.7; t < length_s;) {
      const double len = 3.0 + (rng() % 2000) / 1000.0;
      session::TranscriptLine l;
      l.id = fmt::format("u{:06}", next_id++);
      l.t0 = t;
      // Ending 0.2 s before the next line starts keeps lines of one track from overlapping; the
      // last one is cut at the meeting's end.
      l.t1 = std::min(t + len - 0.2, length_s);
      l.track = track == 0 ? session::Track::mic : session::Track::system;
      l.speaker = fmt::format("S{}", 1 + rng() % people);
      l.text = sentence(rng);
      // Only purely English sentences lack the Chinese full stop, so mixed lines are marked "zh".
      l.lang = l.text.find("。") != std::string::npos ? "zh" : "en";
      l.conf = 0.5 + (rng() % 500) / 1000.0;
      // One diarization segment per spoken line, with a label drawn from eight per track and
      // independent of the line's own speaker. The mapping written below covers the same labels, 0
      // to 7.
      speakers.diarization.push_back({l.t0, l.t1, fmt::format("{}-{}", track == 0 ? "mic" : "system", rng() % 8)});
      if (track == 1) system_recent.push_back(l);
      // Now and then the microphone hears the far end: an echo of nobody.
      if (track == 0 && !system_recent.empty() && rng() % 25 == 0) {
        const auto& far = system_recent[rng() % system_recent.size()];
        session::TranscriptLine echo = l;
        echo.t0 = far.t0 + 0.1;
        echo.t1 = far.t1;
        echo.speaker = "?";
        echo.text = far.text;
        echo.echo = rng() % 2 == 0;
        echo.id = fmt::format("u{:06}", next_id++);
        (void)s.append_transcript(echo);
      }
      if (auto done = s.append_transcript(l); !done) throw std::runtime_error(done.error().message());
      // Some lines are recognised again, some relabelled to a new line.
      if (rng() % 10 == 0) {
        // The new version keeps the id and raises the revision, so the transcript holds two
        // entries for one line and a reader has to settle which one counts.
        session::TranscriptLine again = l;
        again.src = session::Src::final;
        again.rev = 2;
        again.text = sentence(rng);
        (void)s.append_transcript(again);
      } else if (rng() % 30 == 0) {
        // The second draw happens only when the first one missed, so about 3 lines in 100 come
        // here. The old id is written again, now pointing at the new one, followed by the same
        // text under the new id; the speaker is redrawn and may come out the same.
        session::TranscriptLine old = l;
        session::TranscriptLine fresh = l;
        fresh.id = fmt::format("u{:06}", next_id++);
        fresh.speaker = fmt::format("S{}", 1 + rng() % people);
        old.replaced_by = std::vector<std::string>{fresh.id};
        (void)s.append_transcript(old);
        (void)s.append_transcript(fresh);
      }
      t += len;
    }
  }
  // Covers every speaker number a line can carry. Odd ones are named and even ones are left
  // without a name: S1 is "Person 1", S3 is "张伟", S5 is "Person 5".
  for (int p = 1; p <= people; ++p) {
    session::SpeakerInfo info;
    if (p % 2) info.name = p % 3 ? fmt::format("Person {}", p) : "张伟";
    if (info.name) info.source = session::NameSource::person;
    info.seconds = length_s / people;
    speakers.speakers.emplace(fmt::format("S{}", p), info);
  }
  // Eight labels per track are folded onto 4 to 8 speakers, so several labels can share one. With
  // 4 people, mic-5 goes to S2 and system-5 to S1; the shift by 3 keeps equal numbers on the two
  // tracks apart for each possible head count.
  for (int k = 0; k < 8; ++k) {
    speakers.mapping.emplace(fmt::format("mic-{}", k), fmt::format("S{}", 1 + k % people));
    speakers.mapping.emplace(fmt::format("system-{}", k), fmt::format("S{}", 1 + (k + 3) % people));
  }
  {
    // The inner block ends the lock's life as soon as the speakers are written, before the minutes
    // and summaries follow.
    auto file = s.lock_speakers();
    if (!file) throw std::runtime_error(file.error().message());
    if (auto done = file->write(speakers); !done) throw std::runtime_error(done.error().message());
  }
  // Minutes in both languages, 20 key points and 10 next steps each, quoting
  // lines of which some were recognised again or relabelled since.
  for (const char* lang : {"en", "zh"}) {
    core::contract::minutes::Minutes m;
    m.lang = lang;
    m.at = stamp(length_s + 60);
    m.generated_by.mode = session::GeneratedBy::local;
    m.summary = sentence(rng) + sentence(rng);
    auto quoted = [&] {
      std::vector<std::string> refs;
      // Both tracks are complete by now, so this draws from 1 to the last id handed out. The
      // remainder needs at least one line to exist, or it would divide by zero.
      for (int k = 0; k < 3; ++k) refs.push_back(fmt::format("u{:06}", 1 + rng() % (next_id - 1)));
      return refs;
    };
    for (int k = 0; k < 20; ++k) m.recap.push_back({sentence(rng), quoted()});
    for (int k = 0; k < 10; ++k) {
      core::contract::minutes::NextStep step;
      step.todo = sentence(rng);
      step.owner = "{S1}";
      step.refs = quoted();
      m.next_steps.push_back(std::move(step));
    }
    if (auto done = core::contract::minutes::write(s.dir(), m); !done) throw std::runtime_error(done.error().message());
  }
  int n = 1;
  // Only whole five-minute windows get a summary: 6 for 30 minutes, 36 for 3 hours, 144 for 12
  // hours.
  for (double t = 0; t + 300 <= length_s; t += 300) {
    session::SummaryLine line;
    line.id = fmt::format("s{}", n++);
    line.t0 = t;
    line.t1 = t + 300;
    // The counter has already moved on when it is tested here, so s1 is "en", s2 is "zh", and so
    // on in turn.
    line.lang = n % 2 ? "zh" : "en";
    for (int k = 0; k < 4; ++k) line.text += sentence(rng);
    line.background.push_back({"release", "The build that goes to customers.", "meeting:earlier"});
    line.generated_by = session::GeneratedBy::local;
    line.at = stamp(t + 310);
    (void)s.append_summary(line);
  }
  return s.dir();
}

// Owns the temporary folder and the meetings in it for the life of the process. Construction
// writes all the sizes, whichever steps were selected.
struct Meetings {
  fs::path root;
  std::vector<fs::path> dirs;

  Meetings() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
    root = tmpl;
    for (std::size_t i = 0; i < std::size(sizes_s); ++i)
      dirs.push_back(synthesise(root / "library", fmt::format("m{}", size_names[i]), sizes_s[i]));
    // Every view log exists before anything is timed.
    for (const auto& d : dirs) (void)open(d).regenerate("en");
  }
  ~Meetings() {
    // The overload taking an error code is used because a destructor must not throw; a failed
    // removal is ignored.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Static so that the constructor can use it while the shared instance is still being built;
  // going through meetings() there would re-enter its own initialisation.
  static session::Session open(const fs::path& dir) {
    auto s = session::Session::new_from_path(dir);
    if (!s) throw std::runtime_error(s.error().message());
    s->set_view(core::contract::render::here());
    return *s;
  }
};

Meetings& meetings() {
  // Built on first use. The steps call this before their timed loop, so writing the meetings is
  // not counted in their results.
  static Meetings m;
  return m;
}

// The built program run as a whole process over the bench library, its
// output thrown away; the time from spawn to exit. Its exit status, so a run
// that failed early is never taken for a fast one.
int run_program(const std::vector<std::string>& args) {
  const fs::path root = meetings().root;
  // Runs on the first call only; later calls reuse the config and the home folder already written.
  static const bool configured = [&] {
    const fs::path config = session::Config::path(root / "library");
    fs::create_directories(config.parent_path());
    std::ofstream(config)
        << R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "skill"}})";
    fs::create_directories(root / "home");
    return true;
  }();
  (void)configured;
  // The child gets exactly these variables and inherits none. Its home and application data lie
  // under the temporary root, so the user's own settings cannot change the timing.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (root / "home").string(),
                                  "QUORVEL_APP_DATA=" + (root / "app").string(), "QUORVEL_DEVICE_NAME=bench",
                                  "LANG=en_US.UTF-8", "TZ=UTC"};
  std::vector<char*> argv{const_cast<char*>(QUORVEL_PROGRAM)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers reach into the strings of env, so env must not grow or be changed until the
  // spawn has returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Truncated at each run, so the text quoted in a step's error message comes from the run that
  // failed.
  posix_spawn_file_actions_addopen(&actions, 2, (root / "program.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno, and it takes argv[0] as
  // a path without searching PATH.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("the program did not start");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A run killed by a signal gives 128 plus its number, as shells do: signal 9 gives 137. Callers
  // can therefore treat anything but 0 as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sized from the file's length and read in one go: a string stream grown
// through its buffer copies a 12-hour transcript over and over.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  // A file that cannot be opened reads as empty, with no error.
  if (!in) return {};
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // Trims the string to what was really read, in case the file became shorter after its size was
  // taken.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// The record files read_package reads.
std::vector<fs::path> record_files(const session::Session& s) {
  // PlainParse parses each file here that does not end in .jsonl as one document, and the parser
  // throws on empty text, so those files have to exist.
  return {s.meta_path(),
          s.state_path(),
          s.summaries_path(),
          s.speakers_path(),
          core::contract::minutes::path(s.dir(), "en"),
          core::contract::minutes::path(s.dir(), "zh"),
          s.transcript_path()};
}

void ReadFiles(benchmark::State& st) {
  auto s = Meetings::open(meetings().dirs[st.range(0)]);
  std::size_t bytes = 0;
  for (auto _ : st) {
    // Reset on each pass, so the counter reports the size of one reading and not a running sum.
    bytes = 0;
    for (const auto& p : record_files(s)) bytes += slurp(p).size();
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}

void PlainParse(benchmark::State& st) {
  auto s = Meetings::open(meetings().dirs[st.range(0)]);
  // Loaded before the loop, so the baseline holds parsing alone and no disk reading. The flag
  // marks files with one JSON document per line.
  std::vector<std::pair<std::string, bool>> texts;
  for (const auto& p : record_files(s)) texts.emplace_back(slurp(p), p.extension() == ".jsonl");
  for (auto _ : st) {
    for (const auto& [text, lines] : texts) {
      if (!lines) {
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
        continue;
      }
      std::size_t at = 0;
      while (at < text.size()) {
        auto nl = text.find('\n', at);
        // A last line without a newline runs to the end of the text; the position then moves past
        // the end and the loop stops.
        if (nl == std::string::npos) nl = text.size();
        benchmark::DoNotOptimize(nlohmann::json::parse(text.begin() + at, text.begin() + nl));
        at = nl + 1;
      }
    }
  }
}

void ReadPackage(benchmark::State& st) {
  auto s = Meetings::open(meetings().dirs[st.range(0)]);
  for (auto _ : st) {
    auto p = s.read_package();
    if (!p) st.SkipWithError(p.error().message().c_str());
    benchmark::DoNotOptimize(p);
  }
}

void MeetingViewOf(benchmark::State& st) {
  auto s = Meetings::open(meetings().dirs[st.range(0)]);
  auto package = s.read_package();
  for (auto _ : st) {
    // Deriving the view consumes its package, so each pass needs a fresh copy, made while the
    // clock is stopped.
    st.PauseTiming();
    session::Package copy = *package;
    st.ResumeTiming();
    auto v = view::MeetingView::of(std::move(copy), s.view());
    benchmark::DoNotOptimize(v);
  }
}

// What `status` does for one meeting: read it, derive its view, its notices.
void Status(benchmark::State& st) {
  auto s = Meetings::open(meetings().dirs[st.range(0)]);
  for (auto _ : st) {
    auto v = s.meeting_view();
    auto notices = view::notices_of(*v);
    benchmark::DoNotOptimize(notices);
  }
}

void RenderNotes(benchmark::State& st) {
  auto s = Meetings::open(meetings().dirs[st.range(0)]);
  for (auto _ : st) {
    auto notes = s.render_notes("en");
    benchmark::DoNotOptimize(notes);
  }
}

void RegenerateUnchanged(benchmark::State& st) {
  // The call before the loop brings the output up to date, so the timed ones find nothing changed.
  auto s = Meetings::open(meetings().dirs[st.range(0)]);
  (void)s.regenerate("en");
  for (auto _ : st) {
    auto done = s.regenerate("en");
    if (!done) st.SkipWithError(done.error().message().c_str());
  }
}

void Snapshot(benchmark::State& st) {
  auto s = Meetings::open(meetings().dirs[st.range(0)]);
  // Derived once outside the loop, which leaves only the writing of the snapshot's body to be
  // timed.
  auto v = s.meeting_view();
  for (auto _ : st) {
    auto text = view::snapshot_body(*v, view::hold_none);
    benchmark::DoNotOptimize(text);
  }
}

void FirstFollowerReplay(benchmark::State& st) {
  auto s = Meetings::open(meetings().dirs[st.range(0)]);
  std::size_t lines = 0;
  for (auto _ : st) {
    // Made anew on each pass: a follower kept from the last one would already have applied the
    // log.
    view::Follower follower(s.view_path());
    auto polled = follower.poll();
    if (!polled) st.SkipWithError(polled.error().message().c_str());
    lines = follower.applied().lines.size();
  }
  st.counters["shown"] = static_cast<double>(lines);
}

void RecorderRefresh(benchmark::State& st) {
  auto s = Meetings::open(meetings().dirs[st.range(0)]);
  // The first refresh is left out of the timing, so the loop measures a recorder that already has
  // its view.
  auto recorder = view::RecorderView::in(s.data());
  (void)recorder.refresh(s, std::string_view("en"), view::RecorderView::Clock::now());
  for (auto _ : st) {
    auto done = recorder.refresh(s, std::string_view("en"), view::RecorderView::Clock::now());
    if (!done) st.SkipWithError(done.error().message().c_str());
  }
  // The other steps read the snapshot the recorder's appends grew.
  (void)s.regenerate("en");
}

// Collects each run's time to print the growth exponents at the end.
class Collecting : public benchmark::ConsoleReporter {
 public:
  // Step name, then size index, then milliseconds per iteration. Being a sorted map, it makes
  // main's table alphabetical and not in order of registration.
  std::map<std::string, std::map<int, double>> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Leaves out failed runs and the aggregates that repetitions add, such as means. With
      // repetitions, the last run's time is the one kept.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      const auto slash = r.run_name.args.find_last_of('/');
      const int size = std::stoi(slash == std::string::npos ? r.run_name.args : r.run_name.args.substr(slash + 1));
      // The adjusted time is in the run's own unit; dividing by the multiplier gives seconds. A 25
      // ms run reads 25, then 0.025 s, then 25 again.
      ms[name][size] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e3;
    }
  }
};

}  // namespace

// `quorvel status` of each meeting as a whole process, beside `quorvel --version`:
// the aim is at most 30 ms for the 3-hour meeting on a quiet machine. Most of a
// start is the loader's: the decoder's, speech engines' and sound client's
// libraries are opened only by the commands that use them, so neither run here
// loads them. On a busy machine compare with an empty program's spawn.
void StatusProcess(benchmark::State& st) {
  const fs::path dir = meetings().dirs[static_cast<std::size_t>(st.range(0))];
  for (auto _ : st) {
    if (const int code = run_program({"--library", (meetings().root / "library").string(), "status",
                                      dir.filename().string()});
        code != 0) {
      st.SkipWithError(("status exited with " + std::to_string(code) + ": " + slurp(meetings().root / "program.err")).c_str());
      // SkipWithError does not leave a ranged for loop by itself.
      break;
    }
  }
}
// Building the meetings first matters here: otherwise the first run_program call would do it
// inside the timed loop. The size argument is not used, so the three columns measure the same
// thing and the exponents should stay near 0.
void VersionProcess(benchmark::State& st) {
  (void)meetings();
  for (auto _ : st) {
    if (const int code = run_program({"--version"}); code != 0) {
      st.SkipWithError(("--version exited with " + std::to_string(code) + ": " + slurp(meetings().root / "program.err")).c_str());
      break;
    }
  }
}

// The argument is an index into sizes_s, not a length. Real time is needed for the process steps,
// since the child's work does not show in this process's CPU time.
#define STEP(fn) BENCHMARK(fn)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()
STEP(ReadFiles);
STEP(PlainParse);
STEP(ReadPackage);
STEP(MeetingViewOf);
STEP(Status);
STEP(RenderNotes);
STEP(RegenerateUnchanged);
STEP(Snapshot);
STEP(FirstFollowerReplay);
STEP(RecorderRefresh);
STEP(StatusProcess);
STEP(VersionProcess);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-22s %10s %10s %10s %8s %8s\n", "step (ms)", size_names[0], size_names[1], size_names[2],
              "exp 1-2", "exp 2-3");
  for (const auto& [name, by_size] : reporter.ms) {
    // A step that was filtered out or failed gives NaN, which carries through the logarithms and
    // prints as such instead of passing for a zero.
    auto at = [&](int i) { return by_size.contains(i) ? by_size.at(i) : NAN; };
    // From 30 minutes to 3 hours the size grows 6 times: 10 ms becoming 60 ms gives 1, and 10 ms
    // becoming 360 ms gives 2.
    auto exponent = [&](int a, int b) { return std::log(at(b) / at(a)) / std::log(sizes_s[b] / sizes_s[a]); };
    std::printf("%-22s %10.3f %10.3f %10.3f %8.2f %8.2f\n", name.c_str(), at(0), at(1), at(2), exponent(0, 1),
                exponent(1, 2));
  }
  // Against a plain parse of the same files, at 3 hours, and the cost per hour
  // of a 12-hour meeting over that of a 3-hour one (1 is linear).
  auto ms = [&](const char* name, int size) {
    // Looked up with find, so asking for a step that did not run adds no empty entry.
    const auto it = reporter.ms.find(name);
    return it != reporter.ms.end() && it->second.contains(size) ? it->second.at(size) : NAN;
  };
  std::printf("\n%-22s %10s %8s %10s %8s\n", "against a plain parse", "3h", "goal", "12h/3h /h", "goal");
  // The first element spells out std::pair because the list's type is deduced from it. Goals are
  // only printed beside the results; missing one does not change the exit status.
  for (const auto& [name, goal] : {std::pair{"ReadPackage", 0.25}, {"Status", 0.5}, {"RegenerateUnchanged", 1.25}}) {
    // The size ratio is 4, so 10 ms at 3 hours and 44 ms at 12 hours give 1.10, within the goal of
    // 1.15.
    const double growth = ms(name, 2) / ms(name, 1) / (sizes_s[2] / sizes_s[1]);
    std::printf("%-22s %9.2fx %7.2fx %10.2f %8.2f\n", name, ms(name, 1) / ms("PlainParse", 1), goal, growth, 1.15);
  }
  benchmark::Shutdown();
  return 0;
}
