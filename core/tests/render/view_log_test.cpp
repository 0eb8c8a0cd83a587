// The view log: snapshots, appended changes, the reader's replay, the lock
// between writers and a follower reading while a writer appends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "contract/atomic.hpp"
#include "contract/render.hpp"
#include "contract/render/card_words.hpp"
#include "contract/schema.hpp"
#include "contract/session/queries.hpp"
#include "contract/view/log.hpp"
#include "contract/view/meeting_view.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace session = core::contract::session;
namespace view = core::contract::view;
namespace render = core::contract::render;
namespace schema = core::contract::schema;
using session::Json;
using session::RunState;
using view::Applied;
using view::MeetingView;
using view::ViewOp;
using view::ViewWriter;
using namespace std::chrono_literals;

namespace {

// Everything but the arguments is fixed, so two calls with equal arguments give equal lines. The
// writer tests rely on this: a line built again for a second view must not count as changed.
session::TranscriptLine line(std::string id, double t0, std::string text, std::string speaker = "S1") {
  session::TranscriptLine l;
  l.id = std::move(id);
  l.t0 = t0;
  l.t1 = t0 + 2.0;
  l.track = session::Track::system;
  l.speaker = std::move(speaker);
  l.text = std::move(text);
  l.conf = 0.9;
  return l;
}

// The time in at is a constant for the same reason: a summary built twice must compare equal
// unless its text or start differs.
session::SummaryLine summary(std::string id, double t0, std::string text) {
  session::SummaryLine s;
  s.id = std::move(id);
  s.t0 = t0;
  s.t1 = t0 + 60.0;
  s.lang = "en";
  s.text = std::move(text);
  s.at = "2024-03-01T10:05:00Z";
  return s;
}

// The run state is stored twice, as a word in meta.status and as the enum in state, and both come
// from the one argument so that they agree. A duration of nullopt leaves the length unknown, which
// the meta tests use to make a key go away.
session::Package package(RunState run = RunState::recording, std::optional<double> duration = 30.0) {
  session::Package p;
  p.meta.id = "m1";
  p.meta.title = "Weekly";
  p.meta.started_at = "2024-03-01T10:00:00Z";
  p.meta.sources = {session::Source::mic, session::Source::system};
  p.meta.status = std::string(session::word(run));
  p.state = session::State{};
  p.state->state = run;
  p.state->duration_s = duration;
  return p;
}

// The package is taken by value, so a test can pass a copy, change its own package and build a
// second view from it.
MeetingView build(session::Package p) {
  render::View v;
  v.words = &render::Untranslated::shared();
  return MeetingView::of(std::move(p), v);
}

// The default state and duration matter: two views made with them differ only by their lines, not
// by a running length.
MeetingView with_lines(std::vector<session::TranscriptLine> lines, RunState run = RunState::recording,
                       std::optional<double> duration = 30.0) {
  auto p = package(run, duration);
  p.transcript = std::move(lines);
  return build(std::move(p));
}

using test_support::slurp;

// Goes round the writer on purpose: no lock, no newline added. Tests use it to leave half a line
// in the file or to finish one.
void append_raw(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

// Only text up to the last newline is applied, so an unfinished tail has no effect on the result.
Applied replay(std::string_view text) {
  Applied a;
  a.apply_lines(view::complete_lines(text));
  return a;
}

// The ops go through their text form first, so the expected state has passed the same writing and
// reading as the state read from the file.
Applied replay_ops(const std::vector<ViewOp>& ops) { return replay(session::view_body(ops)); }

// Compares what a reader ends up with, not the bytes. A file with a long history of changes can
// therefore equal a fresh snapshot.
bool same_state(const Applied& a, const Applied& b) {
  return a.meta == b.meta && a.lines == b.lines && a.summaries == b.summaries && a.minutes == b.minutes;
}

// Shortens each op to its name and, for show, hide and summary, its id. An op holds a single body,
// so at most one of the three branches adds an id; meta and minutes stay bare words.
std::vector<std::string> words(const std::vector<ViewOp>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) {
    std::string w(op.op());
    if (auto s = std::get_if<view::Shown>(&op.body)) w += " " + s->id;
    if (auto h = std::get_if<view::Hide>(&op.body)) w += " " + h->id;
    if (auto s = std::get_if<view::ShownSummary>(&op.body)) w += " " + s->id;
    out.push_back(w);
  }
  return out;
}

// A meeting's data folder with its view file and lock beside it.
struct Folder {
  // The order of these members matters: they are initialised from top to bottom, and each path
  // below is built from one above it.
  test_support::TempDir dir{"viewlog"};
  std::filesystem::path data = dir / "meeting" / ".quorvel";
  std::filesystem::path file = data / "view.jsonl";
  std::filesystem::path lock = data / "view.jsonl.lock";
  // Creates the folder but neither the view file nor its lock, so tests can check who makes those.
  Folder() { std::filesystem::create_directories(data); }
  // Each call gives a writer without memory of earlier ones. Its first successful emit therefore
  // replaces the whole file, even if another writer has just written it.
  ViewWriter writer() const { return ViewWriter(file, lock); }
  // Makes the library newer than this program: every write is refused.
  void too_new(bool on) const {
    auto cfg = dir / ".quorvel" / "config.json";
    if (!on) {
      std::filesystem::remove(cfg);
      return;
    }
    std::filesystem::create_directories(cfg.parent_path());
    // The temporary stream is closed at the end of this statement, so the version is on disk
    // before the next write is tried.
    std::ofstream(cfg) << R"({"library_version": 3})";
  }
};

}  // namespace

TEST(ViewLogOps, LinesFollowTheirSchemaWithOpFirst) {
  auto p = package(RunState::done);
  p.transcript = {line("u000001", 0, "hello there")};
  p.summaries = {summary("s1", 0, "They met.")};
  p.speakers.speakers["S1"].name = "Ann";
  const auto v = build(std::move(p));
  auto ops = view::snapshot(v, view::hold_none);
  // The snapshot gives show, summary and meta here. A hide is put in second place and minutes at
  // the end, so all five kinds of op are checked against the schema.
  ops.insert(ops.begin() + 1, ViewOp::hide("u000002"));
  view::ShownMinutes m;
  m.lang = "en";
  m.summary = "Short.";
  ops.push_back(ViewOp::minutes(m));

  std::vector<std::string> seen;
  for (const auto& op : ops) {
    const Json j = op.to_json();
    seen.emplace_back(op.op());
    // The key order is part of what is checked: op must come first in the object, not just be
    // present.
    EXPECT_EQ(j.begin().key(), "op");
    // A newline ends an op in the file, so one inside the text would split it in two.
    EXPECT_EQ(op.line().find('\n'), std::string::npos);
    const auto violations = schema::validate_value(schema::Contract::view_op, j, "view.jsonl");
    EXPECT_TRUE(violations.empty()) << op.line();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"show", "hide", "summary", "meta", "minutes"}));
  EXPECT_EQ(ops[0].line(),
            R"({"op":"show","id":"u000001","t0":0.0,"t1":2.0,"track":"system","speaker":"S1","name":"Ann",)"
            R"("text":"hello there","uncertain":false})");
  EXPECT_EQ(ops[1].line(), R"({"op":"hide","id":"u000002"})");
}

// JSON has no way to write NaN or infinity, so null stands for them, and the schema must accept
// that. A finite number beside them, such as 12.5, is not affected.
TEST(ViewLogOps, TimesThatAreNotFiniteAreNull) {
  view::Shown s;
  s.id = "u000001";
  s.t0 = std::numeric_limits<double>::quiet_NaN();
  s.t1 = std::numeric_limits<double>::infinity();
  s.speaker = "S1";
  const Json j = ViewOp::show(s).to_json();
  EXPECT_TRUE(j["t0"].is_null());
  EXPECT_TRUE(j["t1"].is_null());
  EXPECT_TRUE(schema::validate_value(schema::Contract::view_op, j, "view.jsonl").empty());
  view::ViewMeta m;
  m.eta_s = std::numeric_limits<double>::infinity();
  m.duration_s = 12.5;
  const Json meta = ViewOp::meta(m).to_json();
  EXPECT_TRUE(meta["eta_s"].is_null());
  EXPECT_EQ(meta["duration_s"], 12.5);
}

// The line is written directly; it must stay the same text the JSON value dumps to.
TEST(ViewLogOps, LineIsTheTextOfItsValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double t0, t1;
    const char* text;
    std::optional<std::string> name;
  };
  // These are values on which two ways of writing JSON easily drift apart: negative zero, very
  // large and very small doubles, control characters, bytes that are not valid UTF-8, and a name
  // that is empty rather than absent.
  const Case cases[] = {
      {0.0, -0.0, "plain", std::nullopt},
      {0.1, 1e21, "引号\"与\\反斜杠", "Ann"},
      {1e-7, 123456789.125, "ctl \x01\x1f\b\f\n\r\t\x7f end", ""},
      {nan, -std::numeric_limits<double>::infinity(), "bad \xff\xc3( utf-8 \xe4\xbd", "\xc0\x80"},
      {3.0, 5e-324, "emoji 😀 mixed 中文 text", "名字"},
  };
  for (const auto& c : cases) {
    view::Shown s;
    s.id = "u000001";
    s.t0 = c.t0;
    s.t1 = c.t1;
    s.track = session::Track::system;
    s.speaker = "S2";
    s.name = c.name;
    s.text = c.text;
    // True only for the last row, where t0 is 3.0. The NaN row gives false, since a comparison
    // with NaN is never true.
    s.uncertain = c.t0 > 1.0;
    const ViewOp op = ViewOp::show(s);
    EXPECT_EQ(op.line(), view::line_text(op.to_json())) << c.text;
    // Using the text as an id sends the same awkward bytes through the id field as well.
    const ViewOp hide = ViewOp::hide(c.text);
    EXPECT_EQ(hide.line(), view::line_text(hide.to_json())) << c.text;
  }
  // Default values must agree too. The body is each op's line followed by a newline, including the
  // last one.
  const std::vector<ViewOp> ops{ViewOp::show(view::Shown{}), ViewOp::meta(view::ViewMeta{})};
  EXPECT_EQ(session::view_body(ops), view::line_text(ops[0].to_json()) + "\n" + view::line_text(ops[1].to_json()) + "\n");
}

// Summary lines too, with and without background items and their optional parts.
TEST(ViewLogOps, SummaryLineIsTheTextOfItsValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const char* const texts[] = {"plain", "引号\"与\\反斜杠", "ctl \x01\x1f\b\f\n\r\t\x7f end", "bad \xff\xc3( utf-8 \xe4\xbd",
                               "emoji 😀 mixed 中文 text", ""};
  const double times[] = {0.0, -0.0, 0.1, 1e21, 1e-7, 300.0, nan, std::numeric_limits<double>::infinity()};
  // The fixed seed gives the same 300 summaries on each run, so the n printed on a failure leads
  // back to the same values.
  std::mt19937 rng(5);
  const auto pick = [&](const auto& list) { return list[rng() % std::size(list)]; };
  for (int n = 0; n < 300; ++n) {
    view::ShownSummary s;
    s.id = "s" + std::to_string(n);
    s.t0 = pick(times);
    s.t1 = pick(times);
    s.lang = n % 2 ? "zh" : pick(texts);
    s.text = pick(texts);
    // The count is drawn once and is 0 to 3, so about a quarter of the summaries have no
    // background items.
    for (unsigned b = rng() % 4; b > 0; --b) {
      view::ShownBackground item{pick(texts), pick(texts), std::nullopt, std::nullopt};
      // Source and site are drawn separately, so items occur with both, either one or neither, and
      // the written line must leave out or include each by itself.
      if (rng() % 2) item.source = pick(texts);
      if (rng() % 2) item.site = pick(texts);
      s.background.push_back(std::move(item));
    }
    const ViewOp op = ViewOp::summary(s);
    ASSERT_EQ(op.line(), view::line_text(op.to_json())) << n;
  }
}

TEST(ViewLogSnapshot, HeldLinesLeftOutAndOneMetaLast) {
  // Three lines for three outcomes: u000002 is shown, u000001 is held back below, and u000003 has
  // only spaces and so is not shown at all.
  const auto v = with_lines({line("u000002", 5, "b"), line("u000001", 0, "a"), line("u000003", 9, "   ")});
  const view::Hold hold = [](std::string_view id) { return id == "u000001"; };
  const auto ops = view::snapshot(v, hold);
  EXPECT_EQ(words(ops), (std::vector<std::string>{"show u000002", "meta"}));
  // The text written straight from the view is the text of these ops.
  EXPECT_EQ(view::snapshot_body(v, hold), session::view_body(ops));
}

TEST(ViewLogWriter, FirstEmitRewritesWholeThenSameViewAppendsNothing) {
  Folder f;
  {
    // Old lines with ids that the new view partly lacks. If the first emit appended instead of
    // replacing, they would survive in the file.
    std::ofstream out(f.file);
    for (int i = 0; i < 5; ++i) out << R"({"op":"show","id":"u00000)" << i << R"(","text":"old"})" << "\n";
  }
  const auto v = with_lines({line("u000001", 0, "a")});
  auto w = f.writer();
  EXPECT_FALSE(std::filesystem::exists(f.lock));  // making a writer touches nothing
  ASSERT_TRUE(w.emit(v, view::hold_none));
  // The writer now remembers what it wrote, so from here on it works out changes instead of
  // rewriting.
  EXPECT_FALSE(w.snapshot_first());
  EXPECT_EQ(slurp(f.file), session::view_body(view::snapshot(v, view::hold_none)));

  struct stat before {};
  ::stat(f.file.c_str(), &before);
  EXPECT_TRUE(w.changes(v, view::hold_none, ViewWriter::Clock::now()).empty());
  ASSERT_TRUE(w.emit(v, view::hold_none));
  struct stat after {};
  ::stat(f.file.c_str(), &after);
  // Same inode and same size: the file was neither replaced by a new one nor appended to.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_size, after.st_size);
  EXPECT_EQ(slurp(f.file), session::view_body(view::snapshot(v, view::hold_none)));
}

TEST(ViewLogWriter, ChangesHideInIdOrderBeforeShowsAndReshowChangedLines) {
  Folder f;
  auto w = f.writer();
  const auto first = with_lines({line("u000009", 0, "a"), line("u000010", 1, "b"), line("u000011", 2, "c"),
                                 line("u000012", 3, "d")});
  ASSERT_TRUE(w.emit(first, view::hold_none));

  // u000011 and u000009 leave, u000010 is reworded, u000013 comes.
  const auto second = with_lines({line("u000010", 1, "b again"), line("u000012", 3, "d"), line("u000013", 4, "e")});
  const auto ops = w.changes(second, view::hold_none, ViewWriter::Clock::now());
  // Hides come first, sorted by id, then shows in the order of the view. u000012 did not change
  // and is left out. The ids are padded with zeros, so text order and number order agree.
  EXPECT_EQ(words(ops), (std::vector<std::string>{"hide u000009", "hide u000011", "show u000010", "show u000013", "meta"}));
  // changes() only reports; emit works out the same ops again and writes them.
  ASSERT_TRUE(w.emit(second, view::hold_none));
  // Applied in order, the file says what a fresh snapshot says.
  EXPECT_TRUE(same_state(replay(slurp(f.file)), replay_ops(view::snapshot(second, view::hold_none))));

  // A name given later reshows the line under the same id.
  auto p = package();
  p.transcript = {line("u000010", 1, "b again"), line("u000012", 3, "d"), line("u000013", 4, "e")};
  // No line text changes here, but each shown line carries its speaker's name, so all three S1
  // lines differ from what was last written.
  p.speakers.speakers["S1"].name = "Ann";
  const auto named = build(std::move(p));
  EXPECT_EQ(words(w.changes(named, view::hold_none, ViewWriter::Clock::now())),
            (std::vector<std::string>{"show u000010", "show u000012", "show u000013", "meta"}));
  ASSERT_TRUE(w.emit(named, view::hold_none));
  EXPECT_EQ(replay(slurp(f.file)).lines.at("u000010")["name"], "Ann");
}

TEST(ViewLogWriter, ReleasedIdsAndHeldLines) {
  Folder f;
  auto w = f.writer();
  const auto v = with_lines({line("u000001", 0, "a"), line("u000002", 1, "held")});
  // Stands for a line that is not to be shown yet: it is in the view, but the writer leaves it out
  // of the file.
  auto hold_two = [](std::string_view id) { return id == "u000002"; };
  ASSERT_TRUE(w.emit(v, hold_two));
  EXPECT_FALSE(replay(slurp(f.file)).lines.contains("u000002"));

  // Released and in the view: shown. Released and nowhere: hidden (another
  // process's snapshot may hold it). Released and shown: nothing extra.
  w.released = {"u000002", "u000007", "u000001"};
  // The view is the same as the one already written, so its meta is unchanged and no meta op
  // follows.
  EXPECT_EQ(words(w.changes(v, view::hold_none, ViewWriter::Clock::now())),
            (std::vector<std::string>{"hide u000007", "show u000002"}));
  ASSERT_TRUE(w.emit(v, view::hold_none));
  // A successful write empties the list; otherwise u000007 would be hidden again with each later
  // emit.
  EXPECT_TRUE(w.released.empty());
  EXPECT_TRUE(w.changes(v, view::hold_none, ViewWriter::Clock::now()).empty());
}

TEST(ViewLogWriter, SummaryLeavingTheViewStaysUntilTheNextSnapshot) {
  Folder f;
  auto p = package();
  p.summaries = {summary("s1", 0, "First."), summary("s2", 60, "Second.")};
  auto w = f.writer();
  ASSERT_TRUE(w.emit(build(p), view::hold_none));
  p.summaries = {summary("s2", 60, "Second, reworded.")};
  const auto fewer = build(p);
  // The loss of s1 gives no op at all. Only the reworded s2 is written, so a reader that follows
  // the file keeps both summaries.
  EXPECT_EQ(words(w.changes(fewer, view::hold_none, ViewWriter::Clock::now())),
            (std::vector<std::string>{"summary s2"}));
  ASSERT_TRUE(w.emit(fewer, view::hold_none));
  EXPECT_EQ(replay(slurp(f.file)).summaries.size(), 2u);

  // A new writer has no memory and starts with a snapshot, which holds only what is in the view
  // now; that is what finally drops s1.
  auto fresh = f.writer();
  ASSERT_TRUE(fresh.emit(fewer, view::hold_none));
  EXPECT_EQ(replay(slurp(f.file)).summaries.size(), 1u);
}

TEST(ViewLogWriter, NumbersOnlyMetaWaitsForTheInterval) {
  Folder f;
  auto w = f.writer();
  w.meta_every = 10s;
  // The time is passed in, so the test can step through the interval without sleeping.
  const auto t = ViewWriter::Clock::now();
  ASSERT_TRUE(w.emit_at(with_lines({}, RunState::recording, 30.0), view::hold_none, t));

  const auto longer = with_lines({}, RunState::recording, 33.0);
  // Only the length went from 30 to 33, and 3 seconds is within the interval of 10. At exactly 10
  // seconds the change is due, so the limit is inclusive.
  EXPECT_TRUE(w.changes(longer, view::hold_none, t + 3s).empty());
  EXPECT_EQ(words(w.changes(longer, view::hold_none, t + 10s)), (std::vector<std::string>{"meta"}));
  // A key that goes away, or a new state word, is written at once.
  EXPECT_EQ(words(w.changes(with_lines({}, RunState::recording, std::nullopt), view::hold_none, t + 1s)),
            (std::vector<std::string>{"meta"}));
  EXPECT_EQ(words(w.changes(with_lines({}, RunState::done, 30.0), view::hold_none, t + 1s)),
            (std::vector<std::string>{"meta"}));

  // Without an interval every change goes out.
  auto plain = f.writer();
  ASSERT_TRUE(plain.emit_at(with_lines({}, RunState::recording, 30.0), view::hold_none, t));
  EXPECT_EQ(words(plain.changes(longer, view::hold_none, t + 1s)), (std::vector<std::string>{"meta"}));
}

TEST(ViewLogWriter, FailedWritesChangeNothingAndAreRetriedOnce) {
  Folder f;
  auto w = f.writer();
  const auto v1 = with_lines({line("u000001", 0, "a")});
  f.too_new(true);
  // After a refused first write the writer still owes a snapshot. Were snapshot_first() false
  // here, the next emit would append changes to a file that does not exist.
  EXPECT_FALSE(w.emit(v1, view::hold_none));
  EXPECT_TRUE(w.snapshot_first());
  EXPECT_FALSE(std::filesystem::exists(f.file));
  f.too_new(false);
  ASSERT_TRUE(w.emit(v1, view::hold_none));

  const auto v2 = with_lines({line("u000001", 0, "a"), line("u000002", 1, "b")});
  // A released id must outlive a refused write, because its hide has not reached the file yet.
  w.released = {"u000005"};
  f.too_new(true);
  const std::string before = slurp(f.file);
  EXPECT_FALSE(w.emit(v2, view::hold_none));
  EXPECT_EQ(slurp(f.file), before);
  EXPECT_EQ(w.released, (std::vector<std::string>{"u000005"}));
  f.too_new(false);
  ASSERT_TRUE(w.emit(v2, view::hold_none));
  const std::string after = slurp(f.file);
  // The bytes added by the retry are exactly one hide, one show and one meta: the refused attempt
  // left nothing behind, and the writer did not take its lines as written. Index 1 is u000002, the
  // new line.
  EXPECT_EQ(after.substr(before.size()),
            R"({"op":"hide","id":"u000005"})"
            "\n" +
                ViewOp::show(v2.shown_lines()[1]).line() + "\n" + ViewOp::meta(v2.view_meta()).line() + "\n");
}

TEST(ViewLogWriter, AppendRecreatesAMissingFile) {
  Folder f;
  auto w = f.writer();
  ASSERT_TRUE(w.emit(with_lines({line("u000001", 0, "a")}), view::hold_none));
  // The writer still counts u000001 as written, so the next emit brings only u000002.
  std::filesystem::remove(f.file);
  ASSERT_TRUE(w.emit(with_lines({line("u000001", 0, "a"), line("u000002", 1, "b")}), view::hold_none));
  EXPECT_EQ(replay(slurp(f.file)).lines.size(), 1u);  // only the change: the writer's memory is its own
}

TEST(ViewLogWriter, AppendAfterATornLineStartsOnAFreshLine) {
  Folder f;
  auto w = f.writer();
  ASSERT_TRUE(w.emit(with_lines({line("u000001", 0, "a")}), view::hold_none));
  // Ends in the middle of a key and without a newline, as after a write that was interrupted.
  const std::string torn = R"({"op":"show","id":"u000002","t0":1.0,"te)";
  append_raw(f.file, torn);
  const std::string before = slurp(f.file);
  const auto v = with_lines({line("u000001", 0, "a"), line("u000003", 2, "c")});
  ASSERT_TRUE(w.emit(v, view::hold_none));
  const std::string after = slurp(f.file);
  EXPECT_EQ(after.substr(0, before.size()), before);  // bytes already there never change
  // The writer ends the torn line before adding its own. Without this newline the first new op
  // would be glued to the fragment and neither could be read. Ended like this, the fragment is a
  // line that does not parse, and replay skips it.
  EXPECT_EQ(after[before.size()], '\n');
  EXPECT_TRUE(same_state(replay(after), replay_ops(view::snapshot(v, view::hold_none))));
}

// A real append cut short: the file size limit stops the write halfway.
TEST(ViewLogWriter, AppendCutShortByTheFileLimitThenRetried) {
  Folder f;
  // The size limit and the ignored signal apply to a whole process, so they are set in a child and
  // the test program keeps its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // SIGXFSZ would end the process when the limit is hit; ignored, the write fails with an error
  // that the writer can report. Each step has its own exit code, since a failed assertion in the
  // child would not reach the parent. _exit runs no destructors, so the Folder shared with the
  // parent is not torn down here.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto w = f.writer();
    if (!w.emit(with_lines({line("u000001", 0, "a")}), view::hold_none)) _exit(10);
    const auto size = std::filesystem::file_size(f.file);
    struct rlimit lim {};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    const rlim_t old = lim.rlim_cur;
    // Leaves room for the first 20 bytes of the append, which is {"op":"show","id":"u and no more.
    // Only the soft limit is lowered, so the old value can be set again below.
    lim.rlim_cur = size + 20;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(11);
    const auto v = with_lines({line("u000001", 0, "a"), line("u000002", 1, "a much longer line of words")});
    if (w.emit(v, view::hold_none)) _exit(12);
    // The 20 bytes stay in the file: a failed append is not taken back, and the retry has to cope
    // with them.
    if (std::filesystem::file_size(f.file) != size + 20) _exit(13);
    lim.rlim_cur = old;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(14);
    // The same writer and the same view: since the failed emit was not remembered as written, the
    // whole change goes out again.
    if (!w.emit(v, view::hold_none)) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::string text = slurp(f.file);
  const auto v = with_lines({line("u000001", 0, "a"), line("u000002", 1, "a much longer line of words")});
  EXPECT_TRUE(same_state(replay(text), replay_ops(view::snapshot(v, view::hold_none))));
  // One torn line, then each op of the retry once, each on its own line.
  int torn = 0, shows = 0;
  for (auto l : view::complete_lines(text)) {
    auto parsed = session::parse_text(l);
    if (!parsed) {
      ++torn;
      continue;
    }
    if ((*parsed)["op"] == "show" && (*parsed)["id"] == "u000002") ++shows;
  }
  EXPECT_EQ(torn, 1);
  EXPECT_EQ(shows, 1);
}

TEST(ViewLogReader, CompleteLines) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // A line counts once its newline is there, so "abc" gives nothing and the c after the last
  // newline is dropped. A carriage return just before the newline is removed, one inside a line is
  // kept, and an empty line is kept as an empty entry.
  const std::vector<Case> cases = {
      {"a\nb", {"a"}}, {"a\n", {"a"}}, {"abc", {}}, {"", {}}, {"a\r\nb\r\n\nc", {"a", "b", ""}}, {"x\ry\n", {"x\ry"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto l : view::complete_lines(c.text)) got.emplace_back(l);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ViewLogReader, ApplyKeepsWholeObjectsAndIgnoresWhatItCannotPlace) {
  Applied a;
  a.apply_lines(view::complete_lines(
      R"({"op":"show","id":"u000010","text":"ten","extra":1})"
      "\n"
      R"({"op":"show","id":"u000009","text":"nine"})"
      "\n"
      R"({"op":"summary","id":"s1","text":"sum"})"
      "\n"
      R"({"op":"minutes","lang":"zh","summary":"x"})"
      "\n"
      R"({"op":"meta","state":"recording"})"
      "\n"));
  ASSERT_EQ(a.lines.size(), 2u);
  // Lines are ordered by id, not by arrival: u000009 came second and is still first.
  EXPECT_EQ(a.lines.begin()->first, "u000009");
  // Keys the reader does not know are kept with the object.
  EXPECT_EQ(a.lines.at("u000010")["extra"], 1);
  EXPECT_EQ(a.state(), "recording");

  const Applied before = a;
  // The cases are an unknown id to hide, a missing id or language, a language of the wrong type,
  // an unknown, absent or non-text op, values that are not objects, and text that is not JSON.
  // None may change the state or stop the replay.
  for (const char* ignored : {
           R"({"op":"hide","id":"u000099"})", R"({"op":"show","text":"no id"})", R"({"op":"hide"})",
           R"({"op":"summary","text":"no id"})", R"({"op":"minutes","lang":5})", R"({"op":"minutes"})",
           R"({"op":"shout","id":"u000009"})", R"({"id":"u000009"})", R"({"op":3,"id":"u000009"})", "[1,2]",
           "not json", "   ", R"({"op":"show","id":"u000009","te)"}) {
    a.apply_lines(view::complete_lines(std::string(ignored) + "\n"));
    EXPECT_TRUE(same_state(a, before)) << ignored;
  }

  a.apply(Json::parse(R"({"op":"hide","id":"u000010"})"));
  // Minutes are filed by language, whatever id they carry, so this replaces the earlier "zh" entry
  // as a whole.
  a.apply(Json::parse(R"({"op":"minutes","id":"x","lang":"zh","summary":"y"})"));
  // The new meta replaces the old one even though its state is a number. state() then has no
  // answer and does not fall back to "recording".
  a.apply(Json::parse(R"({"op":"meta","state":5})"));
  EXPECT_EQ(a.lines.size(), 1u);
  EXPECT_EQ(a.minutes.at("zh")["summary"], "y");
  EXPECT_EQ(a.state(), std::nullopt);
}

// Lines placed from their text read as the same trees as lines parsed one by one.
TEST(ViewLogReader, TextReplayMatchesATreePerLine) {
  auto v = with_lines({line("u000001", 0, "a"), line("u000002", 1, "b"), line("u000003", 2, "c")});
  std::string text = session::view_body(view::snapshot(v, view::hold_none));
  // Where a line is unusual, such as one with a repeated key, the test does not say which reading
  // is right, only that both ways agree. The long number in the meta line is the largest unsigned
  // 64-bit value, which must come out the same by either way.
  for (const char* odd : {
           R"({"op":"show","id":"u000002","text":"again","t0":1e400})",   // out of range: the strict way
           R"({"op":"show","id":"u000003","id":"u000004","text":"x"})",   // a repeated key
           R"({"o\u0070":"show","\u0069d":"u000005","text":"escaped"})",  // escaped keys
           R"(  {"op":"summary","id":"s9","t0":-0.0,"t1":1}  )",          // spaces around
           R"({"op":"show","id":"u000006","text":"crlf"})" "\r",
           R"({"op":"minutes","lang":"en","summary":"m"})", R"({"op":"hide","id":"u000001"})",
           R"({"op":"meta","state":"done","n":18446744073709551615})", R"({"op":"show","id":7})", "[]", "{",
       }) {
    text += odd;
    text += '\n';
  }
  const Applied fast = replay(text);
  // The slow way parses each line into a full tree before applying it. Blank lines and lines that
  // do not parse are skipped, as apply_lines is expected to do.
  Applied slow;
  for (auto l : view::complete_lines(text)) {
    if (session::is_blank(l)) continue;
    if (auto parsed = session::parse_text(l)) slow.apply(std::move(*parsed));
  }
  ASSERT_TRUE(same_state(fast, slow));
  // The trees are also compared as text, so the result does not depend only on how the == of an
  // applied line is defined.
  const auto trees = [](const std::map<std::string, view::AppliedLine>& m) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : m) out[k] = v.json().dump();
    return out;
  };
  EXPECT_EQ(trees(fast.lines), trees(slow.lines));
  EXPECT_EQ(trees(fast.summaries), trees(slow.summaries));
  EXPECT_EQ(trees(fast.minutes), trees(slow.minutes));
  // Both must be there before they are dereferenced below.
  ASSERT_TRUE(fast.meta && slow.meta);
  EXPECT_EQ(fast.meta->json().dump(), slow.meta->json().dump());
  // The later "done" meta replaced the "recording" one of the snapshot, which shows that the added
  // lines were really applied.
  EXPECT_EQ(fast.state(), "done");
}

TEST(ViewLogFollower, ReadsCompleteLinesAndStartsAfreshAfterASnapshot) {
  Folder f;
  view::Follower follow(f.file);
  // poll() says true when it took in new lines and false when there was nothing to take in; a file
  // that does not exist yet counts as nothing.
  EXPECT_EQ(follow.poll(), false);  // no file yet

  auto w = f.writer();
  ASSERT_TRUE(w.emit(with_lines({line("u000001", 0, "a")}), view::hold_none));
  EXPECT_EQ(follow.poll(), true);
  EXPECT_EQ(follow.applied().lines.size(), 1u);
  EXPECT_EQ(follow.poll(), false);

  // A half-written line is left for the next read, and the offset stops before it.
  const auto offset = follow.offset();
  // A whole JSON object, yet still not a line: only the newline added further down completes it.
  // If the offset had moved past it, the hide would be lost.
  append_raw(f.file, R"({"op":"hide","id":"u000001"})");
  EXPECT_EQ(follow.poll(), false);
  EXPECT_EQ(follow.offset(), offset);
  append_raw(f.file, "\n");
  EXPECT_EQ(follow.poll(), true);
  EXPECT_TRUE(follow.applied().lines.empty());

  // A snapshot by another writer replaces the file: the follower replays it whole.
  auto other = f.writer();
  const auto v = with_lines({line("u000002", 0, "b")});
  ASSERT_TRUE(other.emit(v, view::hold_none));
  // The replay starts from an empty state. u000001 must not linger from before, and same_state
  // would show it.
  EXPECT_EQ(follow.poll(), true);
  EXPECT_TRUE(same_state(follow.applied(), replay_ops(view::snapshot(v, view::hold_none))));

  // A file that became shorter than the offset is read again from the start.
  std::filesystem::resize_file(f.file, 0);
  append_raw(f.file, R"({"op":"meta","state":"done"})" "\n");
  EXPECT_EQ(follow.poll(), true);
  EXPECT_TRUE(follow.applied().lines.empty());
  EXPECT_EQ(follow.applied().state(), "done");
}

// Writers in other processes wait for the lock; nothing is written while it is held.
TEST(ViewLogConcurrency, WritersWaitForTheLock) {
  Folder f;
  // Taken before the fork, so the child cannot get to the lock first.
  auto held = core::contract::atomic::FileLock::take(f.lock);
  ASSERT_TRUE(held);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto w = f.writer();
    _exit(w.emit(with_lines({line("u000001", 0, "a")}), view::hold_none) ? 0 : 1);
  }
  // Gives the child time to reach the lock. The absent file then shows that it has not written
  // ahead of getting it.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(f.file));
  int status = 0;
  // With WNOHANG a result of 0 means that the child is still running: it is waiting, and has not
  // given up with an error.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);
  { auto release = std::move(*held); }
  // The lock is let go in the block just above, before this wait, since the child cannot finish
  // while it is held.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(replay(slurp(f.file)).lines.size(), 1u);
}

// An appending writer and a snapshotting one in two processes while a third
// follows: every line ends whole, and the follower ends where a fresh reader does.
TEST(ViewLogConcurrency, FollowerReplaysWhileWritersAppendAndSnapshot) {
  Folder f;
  constexpr int rounds = 60;
  // Round n has the n + 1 lines u000000 to n, and each text names the round. So the appending
  // writer has to show every line again each time, which makes the file grow quickly and gives the
  // follower much to read.
  auto view_at = [](int n) {
    std::vector<session::TranscriptLine> lines;
    for (int i = 0; i <= n; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "u%06d", i);
      lines.push_back(line(id, i, "line " + std::to_string(i) + " of round " + std::to_string(n)));
    }
    return with_lines(std::move(lines), RunState::recording, 30.0 + n);
  };
  // One keeps its writer and appends; the other makes a new writer each round, so snapshots.
  auto writer_child = [&](bool snapshots) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ViewWriter kept = f.writer();
    for (int n = 0; n < rounds; ++n) {
      ViewWriter fresh = f.writer();
      // The kept writer makes a snapshot in its first round only and appends afterwards. The fresh
      // one knows nothing of earlier rounds and replaces the file each time. Creating it without
      // use does nothing to the file.
      ViewWriter& w = snapshots ? fresh : kept;
      if (!w.emit(view_at(n), view::hold_none)) _exit(20);
    }
    _exit(0);
  };
  const pid_t a = writer_child(false);
  const pid_t b = writer_child(true);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    view::Follower follow(f.file);
    // The deadline keeps a reader from running forever if the parent never writes its mark;
    // slowdown() stretches it for slow runs.
    const auto until = std::chrono::steady_clock::now() + 60s * test_support::slowdown();
    for (;;) {
      // This asks whether poll() gave an answer at all, not whether the answer was true: a round
      // without new lines is normal and the loop goes on.
      if (!follow.poll()) _exit(30);
      if (std::filesystem::exists(f.dir / "writers-done")) break;
      if (std::chrono::steady_clock::now() > until) _exit(31);
    }
    // One more read is needed after the mark is seen, since lines may have been written between
    // the last poll and the check for the mark.
    if (!follow.poll()) _exit(32);
    const Applied fresh = replay(slurp(f.file));
    // Compared with a replay of the whole file. A difference means that the follower missed a line
    // or kept something across a snapshot.
    _exit(same_state(follow.applied(), fresh) ? 0 : 33);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(a, &status, 0), a);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(::waitpid(b, &status, 0), b);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Written only after both writers have ended, so whoever sees the mark knows that the file no
  // longer changes.
  std::ofstream(f.dir / "writers-done") << "1";
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::string text = slurp(f.file);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // No line may be torn or mixed from two writers, so each one has to parse by itself.
  for (auto l : view::complete_lines(text)) EXPECT_TRUE(session::parse_text(l)) << l;
  // Whichever writer ends last, the result is the same: the last snapshot holds u000000 to
  // u000059, and an append after it only shows ids from that range again. That makes 60 lines.
  EXPECT_EQ(replay(text).lines.size(), static_cast<std::size_t>(rounds));
}

// A file's run state, its recorder and the lock together decide the answer, and the asker can
// change it: for a finished meeting whose recorder still runs, a refresh gets none, but a missing
// view gets alive.
TEST(ViewLogLiveness, ByStateRecorderAndAsker) {
  using session::Detail;
  using view::LivenessFor;
  using L = render::Liveness;
  struct Case {
    const char* name;
    std::optional<RunState> run;
    std::optional<std::uint32_t> pid;  // 7 runs, 8 does not, 9 another computer records
    std::optional<Detail> detail;
    bool lock_free;
    L refresh;
    L missing;
  };
  // A few rows differ in one thing only. Recording without a pid is gone, unless it is still
  // preparing. Finalizing with a recorder that is gone is left_behind when the lock is free, but
  // none when someone holds it. A recorder on another computer gives none in both states.
  const std::vector<Case> cases = {
      {"unreadable", std::nullopt, 7, std::nullopt, true, L::none, L::none},
      {"recording live", RunState::recording, 7, std::nullopt, false, L::alive, L::alive},
      {"recording dead pid", RunState::recording, 8, std::nullopt, true, L::gone, L::gone},
      {"recording preparing", RunState::recording, std::nullopt, Detail::preparing, true, L::none, L::none},
      {"recording no pid", RunState::recording, std::nullopt, Detail::capturing, true, L::gone, L::gone},
      {"finalizing live", RunState::finalizing, 7, Detail::sealing, true, L::alive, L::alive},
      {"finalizing gone, free", RunState::finalizing, 8, std::nullopt, true, L::left_behind, L::left_behind},
      {"finalizing gone, held", RunState::finalizing, std::nullopt, std::nullopt, false, L::none, L::none},
      {"done live", RunState::done, 7, std::nullopt, true, L::none, L::alive},
      {"done", RunState::done, std::nullopt, std::nullopt, true, L::none, L::none},
      {"recording elsewhere", RunState::recording, 9, std::nullopt, true, L::none, L::none},
      {"finalizing elsewhere, free", RunState::finalizing, 9, std::nullopt, true, L::none, L::none},
  };
  // Takes the place of the process table, so the rows do not depend on what runs on the machine. A
  // state without a pid equals neither 9 nor 7 and so comes out as gone.
  auto runs = [](const session::State& s) {
    if (s.pid == 9u) return session::Recorder::elsewhere;
    return s.pid == 7u ? session::Recorder::alive : session::Recorder::gone;
  };
  for (const auto& c : cases) {
    // Stays empty for the "unreadable" row. That row's pid of 7 is never used, and the answer is
    // none.
    std::optional<session::State> state;
    if (c.run) {
      state.emplace();
      state->state = *c.run;
      state->pid = c.pid;
      state->detail = c.detail;
    }
    auto lock = [&] { return c.lock_free; };
    EXPECT_EQ(view::recorder_liveness(state, LivenessFor::refresh, lock, runs), c.refresh) << c.name;
    EXPECT_EQ(view::recorder_liveness(state, LivenessFor::missing_view, lock, runs), c.missing) << c.name;
  }
  // The real process table: this process runs.
  session::State mine;
  mine.state = RunState::finalizing;
  mine.pid = static_cast<std::uint32_t>(::getpid());
  // Without the last argument the real processes are looked up. The lock is free here, yet the
  // answer is alive and not left_behind, because a running recorder is decided before the lock
  // counts.
  EXPECT_EQ(view::recorder_liveness(mine, LivenessFor::refresh, [] { return true; }), L::alive);
}
