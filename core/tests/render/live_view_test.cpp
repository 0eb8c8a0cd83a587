// The recorder's live view: which microphone lines it holds back, when it lets
// them go, and what the view log shows meanwhile.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "contract/render.hpp"
#include "contract/render/card_words.hpp"
#include "contract/session/package.hpp"
#include "contract/session/session.hpp"
#include "contract/session/transcript.hpp"
#include "contract/session/view_seam.hpp"
#include "contract/view/filler.hpp"
#include "contract/view/live.hpp"
#include "contract/view/log.hpp"
#include "contract/view/meeting_view.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/weekly_sync.hpp"

namespace fs = std::filesystem;
namespace session = core::contract::session;
namespace view = core::contract::view;
namespace render = core::contract::render;
using view::RecorderView;
using view::ViewOp;
using view::ViewWriter;

namespace {

// Ordered comparisons with NaN are false, so a line ending here can pass neither the overtaking
// test nor the settling test.
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Makes a mic line with words, the kind `written` can hold, so a test changes just the end, text
// or track it is about.
session::TranscriptLine line(std::string id, double t1, std::string text = "words",
                             session::Track track = session::Track::mic) {
  session::TranscriptLine l;
  l.id = std::move(id);
  // The start is two seconds before the end but not below 0: an end of 10 gives 8, an end of 1
  // gives 0. A NaN end gets a start of 0, so only `t1` is unusable.
  l.t0 = std::isnan(t1) ? 0.0 : std::max(0.0, t1 - 2.0);
  l.t1 = t1;
  l.track = track;
  l.speaker = "S1";
  l.text = std::move(text);
  l.conf = 0.9;
  return l;
}

// `held` maps a line's id to its end in seconds. The expectations compare this list directly, so
// they also fix the map's iteration order, which is by id.
std::vector<std::string> keys(const RecorderView& rv) {
  std::vector<std::string> out;
  for (const auto& [id, _] : rv.held) out.push_back(id);
  return out;
}

// Reduces ops to short strings such as "hide u000001", so one comparison covers kind, target and
// order. Ops of other kinds keep just their name.
std::vector<std::string> words(const std::vector<ViewOp>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) {
    std::string w(op.op());
    if (auto s = std::get_if<view::Shown>(&op.body)) w += " " + s->id;
    if (auto h = std::get_if<view::Hide>(&op.body)) w += " " + h->id;
    out.push_back(w);
  }
  return out;
}

using test_support::slurp;

// Rebuilds the reader's state from an empty `Applied`, so the result depends on the whole log on
// disk and not on what the writer remembers.
view::Applied replay(const fs::path& p) {
  const std::string text = slurp(p);
  view::Applied a;
  a.apply_lines(view::complete_lines(text));
  return a;
}

// Builds the view in memory from a package that is still recording. The lines need not exist in
// any folder, which lets a test hand the writer two successive versions of a meeting.
view::MeetingView build(std::vector<session::TranscriptLine> lines) {
  session::Package p;
  p.meta.id = "m1";
  p.meta.title = "Weekly";
  p.meta.started_at = "2024-03-01T10:00:00Z";
  p.meta.sources = {session::Source::mic, session::Source::system};
  p.meta.status = "recording";
  // The state has to be assigned before the next two statements write through `->`.
  p.state = session::State{};
  p.state->state = session::RunState::recording;
  p.state->duration_s = 60.0;
  p.transcript = std::move(lines);
  render::View v;
  v.words = &render::Untranslated::shared();
  return view::MeetingView::of(std::move(p), v);
}

// Gives a test its own data folder. `dir` is declared before `data` because the second path is
// derived from the first during construction.
struct Folder {
  test_support::TempDir dir{"liveview"};
  fs::path data = dir / "meeting" / ".quorvel";
  Folder() { fs::create_directories(data); }
  RecorderView recorder() const { return RecorderView::in(data); }
};

}  // namespace

TEST(LiveView, StartsEmptyWithTheMeetingsFilesAndATenSecondMeta) {
  Folder f;
  auto rv = f.recorder();
  EXPECT_TRUE(rv.held.empty());
  EXPECT_TRUE(rv.writer.released.empty());
  EXPECT_EQ(rv.writer.path(), f.data / "view.jsonl");
  EXPECT_EQ(rv.writer.lock_path(), f.data / "view.jsonl.lock");
  EXPECT_EQ(rv.writer.meta_every, std::optional<ViewWriter::Clock::duration>(std::chrono::seconds(10)));
  // Making a recorder works out the lock's path without creating the lock file.
  EXPECT_FALSE(fs::exists(f.data / "view.jsonl.lock"));
}

// Lines that are not held still move `furthest` and can let older lines go.
TEST(LiveView, WrittenHoldsOnlyMicLinesWithWordsWhenAsked) {
  struct Case {
    const char* what;
    session::TranscriptLine later;
    bool hold;
    std::vector<std::string> held_after;
  };
  // u000001 ends at 10 and is held first. An end of 20 is 10 s further and leaves it held; an end
  // of 40 is exactly 30 s further and lets it go, whether or not the later line is held itself.
  // The ideographic space counts as white space, so that text has no words.
  const std::vector<Case> cases = {
      {"held mic line", line("u000002", 20), true, {"u000001", "u000002"}},
      {"not asked to hold", line("u000002", 20), false, {"u000001"}},
      {"system line", line("u000002", 20, "words", session::Track::system), true, {"u000001"}},
      {"only spaces", line("u000002", 20, " \t\u3000 "), true, {"u000001"}},
      {"not held, overtakes", line("u000002", 40, "", session::Track::system), true, {}},
      {"held itself, overtakes the older", line("u000002", 40), true, {"u000002"}},
  };
  for (const auto& c : cases) {
    Folder f;
    auto rv = f.recorder();
    rv.written(line("u000001", 10), true);
    rv.written(c.later, c.hold);
    EXPECT_EQ(keys(rv), c.held_after) << c.what;
    // `furthest` follows the later line in each case, including those with a blank text or `hold`
    // false.
    EXPECT_EQ(rv.furthest, c.later.t1) << c.what;
  }
}

TEST(LiveView, OvertakenAfterThirtySecondsInIdOrder) {
  Folder f;
  auto rv = f.recorder();
  rv.written(line("u000003", 12), true);
  rv.written(line("u000002", 10), true);
  // The end of 41 is 31 s past u000002 and 29 s past u000003, so just the first is released.
  rv.written(line("u000004", 41, "far", session::Track::system), false);
  EXPECT_EQ(keys(rv), std::vector<std::string>{"u000003"});
  EXPECT_EQ(rv.writer.released, std::vector<std::string>{"u000002"});

  // Exactly 30 s behind goes; both at once go in id order.
  rv.written(line("u000001", 9), true);
  // u000001 was already 32 s behind the furthest end of 41 when it was written, so it went in that
  // call. Moving `furthest` to 42 now puts u000003 exactly 30 s behind.
  rv.written(line("u000005", 42, "far", session::Track::system), false);
  EXPECT_TRUE(rv.held.empty());
  EXPECT_EQ(rv.writer.released, (std::vector<std::string>{"u000002", "u000001", "u000003"}));

  // Out of time order: a line already 30 s behind goes in the call that holds it.
  rv.written(line("u000006", 5), true);
  EXPECT_TRUE(rv.held.empty());
  EXPECT_EQ(rv.writer.released.back(), "u000006");
  // `furthest` is a maximum: the late line ending at 5 does not pull it back from 42.
  EXPECT_EQ(rv.furthest, 42);
}

TEST(LiveView, WrittenAgainReplacesTheEndAndHoldsAnew) {
  Folder f;
  auto rv = f.recorder();
  rv.written(line("u000001", 10), true);
  // The second write overwrites the end of 10 with 15, which is why settling up to 12 finds
  // nothing to release and settling up to 15 does.
  rv.written(line("u000001", 15), true);
  EXPECT_EQ(rv.held.at("u000001"), 15);
  EXPECT_FALSE(rv.far_end_settled(12));
  EXPECT_TRUE(rv.far_end_settled(15));
  rv.written(line("u000001", 16), true);  // released lines are held again only when written again
  EXPECT_TRUE(rv.holds("u000001"));
}

TEST(LiveView, FarEndSettledLetsGoLinesEndingByThen) {
  Folder f;
  auto rv = f.recorder();
  rv.written(line("u000002", 12.5), true);
  rv.written(line("u000001", 12), true);
  // The bound is inclusive: the line ending at 12 goes and the one ending at 12.5 stays. The
  // result tells whether the call released something.
  EXPECT_TRUE(rv.far_end_settled(12));
  EXPECT_EQ(keys(rv), std::vector<std::string>{"u000002"});
  EXPECT_EQ(rv.writer.released, std::vector<std::string>{"u000001"});
  EXPECT_FALSE(rv.far_end_settled(12));
  // No end compares as being at or before NaN, so nothing is released.
  EXPECT_FALSE(rv.far_end_settled(not_a_number));
  EXPECT_EQ(keys(rv), std::vector<std::string>{"u000002"});
}

TEST(LiveView, TimesThatAreNotNumbers) {
  Folder f;
  auto rv = f.recorder();
  rv.written(line("u000001", not_a_number), true);  // held, but never overtaken nor settled
  EXPECT_TRUE(rv.holds("u000001"));
  // A NaN end is not taken over, otherwise it would spoil later comparisons with `furthest`.
  EXPECT_EQ(rv.furthest, 0);
  rv.written(line("u000002", 100, "far", session::Track::system), false);
  EXPECT_FALSE(rv.far_end_settled(1e9));
  EXPECT_TRUE(rv.holds("u000001"));

  // If `furthest` itself is NaN, the next real end must replace it. A plain "greater than" test
  // would leave it NaN for good.
  rv.furthest = not_a_number;
  rv.written(line("u000003", 7, "far", session::Track::system), false);
  EXPECT_EQ(rv.furthest, 7);

  // `let_go` compares no times, so it also frees the line whose end is NaN.
  rv.let_go();
  EXPECT_TRUE(rv.held.empty());
  EXPECT_EQ(rv.writer.released, std::vector<std::string>{"u000001"});
}

TEST(LiveView, LetGoReleasesEverythingInIdOrder) {
  Folder f;
  auto rv = f.recorder();
  rv.let_go();
  EXPECT_TRUE(rv.writer.released.empty());
  // Arrival and end times both put u000009 first, so the expected order can come only from the
  // ids.
  rv.written(line("u000009", 20), true);
  rv.written(line("u000003", 21), true);
  rv.let_go();
  EXPECT_TRUE(rv.held.empty());
  EXPECT_EQ(rv.writer.released, (std::vector<std::string>{"u000003", "u000009"}));
  // `hold()` gives the predicate that the writer asks, by id, whether to leave a line out.
  auto hold = rv.hold();
  EXPECT_FALSE(hold("u000003"));
}

TEST(LiveView, ReleasedLinesAreShownOrHiddenAtTheNextEmit) {
  Folder f;
  auto rv = f.recorder();
  auto a = line("u000001", 5, "first");
  auto b = line("u000002", 8, "second");
  rv.written(a, true);
  rv.written(b, true);
  // One instant serves every call below, so the `meta_every` interval does not pass and no meta op
  // mixes with the expected ones.
  const auto t = ViewWriter::Clock::now();
  ASSERT_TRUE(rv.emit_at(build({a, b}), t));
  auto shown = replay(f.data / "view.jsonl");
  EXPECT_FALSE(shown.lines.contains("u000001"));
  EXPECT_FALSE(shown.lines.contains("u000002"));

  // u000001 is replaced by u000003 meanwhile; u000002 stays.
  auto replaced = a;
  replaced.replaced_by = std::vector<std::string>{"u000003"};
  auto c = line("u000003", 5, "first, again");
  c.rev = 2;
  const auto now = build({replaced, b, c});
  // Moves both ids to `released`. The next emit has to settle them against the current view:
  // u000001 is no longer in it and gets a hide, u000002 is and gets a show.
  rv.let_go();
  // One hide for the line the view dropped, then the shows in the view's time order.
  EXPECT_EQ(words(rv.writer.changes(now, rv.hold(), t)),
            (std::vector<std::string>{"hide u000001", "show u000003", "show u000002"}));
  // The `changes` call above only computed the ops. `emit_at` writes them and then empties
  // `released`, so a second `changes` finds nothing to do.
  ASSERT_TRUE(rv.emit_at(now, t));
  EXPECT_TRUE(rv.writer.released.empty());
  shown = replay(f.data / "view.jsonl");
  EXPECT_FALSE(shown.lines.contains("u000001"));
  EXPECT_TRUE(shown.lines.contains("u000002"));
  EXPECT_TRUE(shown.lines.contains("u000003"));
  EXPECT_TRUE(rv.writer.changes(now, rv.hold(), t).empty());
}

// The recorder leaves a held line out; a process that holds nothing shows it.
class LiveViewMeeting : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "library");
    // With the filler installed, the session's own updates write the view log too. `TearDown`
    // uninstalls it so that it does not reach later tests.
    view::install_filler();
    session::State state;
    state.state = session::RunState::recording;
    state.duration_s = 30.0;
    auto made = session::Session::create(tmp_ / "library", test_support::weekly_sync_folder,
                                         test_support::weekly_sync_meta(), state);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    meeting_.emplace(std::move(*made));
    test_support::show_placeholders(*meeting_);
  }
  void TearDown() override { session::view_seam::install(nullptr); }

  test_support::TempHome tmp_{"liveview-meeting"};
  // Empty until `SetUp` has created the session. Declared after `tmp_`, it is destroyed first,
  // while the temporary home still exists.
  std::optional<session::Session> meeting_;
};

TEST_F(LiveViewMeeting, SnapshotsOfTheRecorderLeaveHeldLinesOut) {
  const auto& s = *meeting_;
  auto rv = RecorderView::in(s.data());
  const auto mic = line("u000001", 3, "Hello there.");
  const auto far = line("u000002", 2, "Hi.", session::Track::system);
  // The line goes into the session's transcript before the recorder hears of it, as `refresh`
  // builds its view from the session.
  ASSERT_TRUE(s.append_transcript(mic));
  rv.written(mic, true);
  ASSERT_TRUE(s.append_transcript(far));
  rv.written(far, false);

  ASSERT_TRUE(rv.refresh(s, "en", ViewWriter::Clock::now()));
  EXPECT_TRUE(fs::exists(s.dir() / "transcript.md"));
  auto live = replay(s.data() / "view.jsonl");
  EXPECT_FALSE(live.lines.contains("u000001"));
  EXPECT_TRUE(live.lines.contains("u000002"));

  // This update runs through the installed filler, which knows nothing of `rv` and its held lines,
  // so u000001 appears in the same log.
  ASSERT_TRUE(s.update_state_and_view([](session::State& st) { st.duration_s = 31.0; }));
  auto other = replay(s.data() / "view.jsonl");
  EXPECT_TRUE(other.lines.contains("u000001"));

  EXPECT_TRUE(rv.far_end_settled(3));
  ASSERT_TRUE(rv.refresh(s, std::nullopt, ViewWriter::Clock::now()));
  EXPECT_TRUE(replay(s.data() / "view.jsonl").lines.contains("u000001"));
}
