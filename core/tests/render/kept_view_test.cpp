// The recorder's view kept in memory: after every change a recording makes to
// its records it is the view rebuilt from the files, and the view log it
// emits looking only at what changed is byte for byte the one a writer
// emits from a view rebuilt whole.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contract/session/session.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "contract/session/view_seam.hpp"
#include "contract/view/filler.hpp"
#include "contract/view/live.hpp"
#include "contract/view/log.hpp"
#include "contract/view/regenerate.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/weekly_sync.hpp"

namespace fs = std::filesystem;
namespace session = core::contract::session;
namespace view = core::contract::view;
using session::Track;
using view::RecorderView;

namespace {

session::TranscriptLine said(std::string id, double t0, double t1, Track track, std::string speaker,
                             std::string text) {
  session::TranscriptLine l;
  l.id = std::move(id);
  l.t0 = t0;
  l.t1 = t1;
  l.track = track;
  l.speaker = std::move(speaker);
  l.text = std::move(text);
  l.lang = "en";
  l.conf = 0.9;
  l.src = session::Src::live;
  l.rev = 1;
  return l;
}

class KeptViewMeeting : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "library");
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

  const session::Session& s() const { return *meeting_; }

  // A line reaches the records and both recorders, as the worker writes it.
  void append(const session::TranscriptLine& line, bool hold = false) {
    ASSERT_TRUE(s().append_transcript(line));
    kept_.written(line, hold);
    whole_.written(line, hold);
  }

  // The kept view against the view rebuilt from the files, then one emit of each.
  void check(const std::string& step) {
    SCOPED_TRACE(step);
    auto kept = kept_.kept_view(s());
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    auto rebuilt = s().meeting_view();
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
    const view::MeetingView& k = **kept;
    EXPECT_EQ(k.lines, rebuilt->lines);
    EXPECT_EQ(k.speakers, rebuilt->speakers);
    EXPECT_EQ(k.summaries, rebuilt->summaries);
    EXPECT_EQ(k.people, rebuilt->people);
    EXPECT_EQ(k.said, rebuilt->said);
    EXPECT_EQ(view::snapshot_body(k, view::hold_none), view::snapshot_body(*rebuilt, view::hold_none));
    EXPECT_EQ(view::notes_of(s(), k, "en"), view::notes_of(s(), *rebuilt, "en"));

    now_ += std::chrono::seconds(3);
    ASSERT_TRUE(kept_.emit_kept(now_));
    ASSERT_TRUE(whole_.emit_at(*rebuilt, now_));
    EXPECT_EQ(test_support::slurp(kept_.writer.path()), test_support::slurp(whole_.writer.path()));
    expect_notes_written(kept_, *rebuilt);
  }

  // The recorder's notes written from its kept view: every file is the one
  // a whole render of `rebuilt` gives.
  void expect_notes_written(RecorderView& recorder, const view::MeetingView& rebuilt) {
    ASSERT_TRUE(recorder.write_notes(s(), "en"));
    for (const auto& note : view::notes_of(s(), rebuilt, "en").notes) {
      const std::string want = note.text.ends_with('\n') ? note.text : note.text + "\n";
      EXPECT_EQ(test_support::slurp(note.path), want) << note.path;
    }
  }

  test_support::TempHome tmp_{"keptview-meeting"};
  std::optional<session::Session> meeting_;
  RecorderView kept_{tmp_ / "kept.jsonl", tmp_ / "kept.jsonl.lock"};
  RecorderView whole_{tmp_ / "whole.jsonl", tmp_ / "whole.jsonl.lock"};
  RecorderView::Clock::time_point now_ = RecorderView::Clock::now();
};

}  // namespace

TEST_F(KeptViewMeeting, FollowsTheRecordsAsARecordingChangesThem) {
  append(said("u000001", 0.0, 3.0, Track::mic, "S1", "Good morning."));
  append(said("u000002", 1.0, 4.0, Track::system, "S2", "Morning, all."));
  check("first lines");

  append(said("u000003", 5.0, 8.0, Track::mic, "S1", "Shall we start with the budget?"));
  check("a line at the end");

  // Nobody's microphone line first stands, then the far end's line it repeats
  // comes and takes it out of the view.
  append(said("u000004", 10.2, 13.8, Track::mic, "?", "Let us ship on Friday."));
  check("a line of nobody");
  append(said("u000005", 10.0, 14.0, Track::system, "S2", "Let us ship on Friday."));
  check("an echo found when the far end's line came");

  // A line without words, a new speaker, a line of nobody.
  append(said("u000006", 15.0, 17.0, Track::mic, "S3", " "));
  append(said("u000007", 18.0, 19.0, Track::mic, "?", "Hm."));
  check("a silent line and a new speaker");

  // The far end's line starts before the last line.
  append(said("u000008", 16.0, 20.0, Track::system, "S2", "Out of turn."));
  check("a line before the end");

  append(said("u000009", 21.0, 24.0, Track::mic, "S1", "Held back for now."), true);
  check("a held line");
  EXPECT_TRUE(kept_.far_end_settled(25.0));
  EXPECT_TRUE(whole_.far_end_settled(25.0));
  check("the held line let go");

  {
    auto file = s().lock_speakers();
    ASSERT_TRUE(file.has_value());
    auto speakers = file->read().value_or(session::Speakers{});
    speakers.speakers["S2"].name = "Bo";
    speakers.speakers["S1"].name = "Ana";
    ASSERT_TRUE(file->write(speakers));
  }
  check("speakers named");

  session::SummaryLine summary;
  summary.id = "s1";
  summary.t0 = 0.0;
  summary.t1 = 20.0;
  summary.lang = "en";
  summary.text = "{S1} and {S2} agreed to ship on Friday.";
  summary.at = "2024-05-01T10:00:00Z";
  ASSERT_TRUE(s().append_summary(summary));
  check("a summary");

  ASSERT_TRUE(s().update_state([](session::State& st) { st.audio_s = 60.0; }));
  append(said("u000010", 26.0, 29.0, Track::mic, "S1", "One more thing."));
  check("state and a line");

  // A line replaced, as an edit of the transcript does: the view is rebuilt
  // from the files and goes on from there.
  auto stored = s().read_transcript();
  ASSERT_TRUE(stored.has_value());
  auto replaced = stored->at(2);
  replaced.replaced_by = std::vector<std::string>{"u000011"};
  stored->push_back(replaced);
  stored->push_back(said("u000011", 5.0, 8.0, Track::mic, "S1", "Shall we start with the plan?"));
  ASSERT_TRUE(s().rewrite_transcript(*stored));
  check("a line replaced");
  append(said("u000012", 30.0, 33.0, Track::system, "S2", "Done."));
  check("a line after the rebuild");

  kept_.let_go();
  whole_.let_go();
  check("the end");
}

// transcript.md as the recorder writes it line by line: grown in place while
// lines come at its end or just before it, and written whole when a speaker
// is named, when the notices at its top change length, when someone else
// wrote the file and when a new recorder starts; after each it is the whole
// render of the meeting.
TEST_F(KeptViewMeeting, GrowsTranscriptMdInPlaceAndKeepsItTheWholeRender) {
  const fs::path md = s().dir() / "transcript.md";
  auto inode = [&] {
    struct stat st {};
    return ::stat(md.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  RecorderView recorder = RecorderView::in(s().data());
  // One step: the records changed, the recorder writes its notes.
  auto step = [&](const std::string& what, RecorderView& r, bool in_place) {
    SCOPED_TRACE(what);
    const auto before = inode();
    ASSERT_TRUE(r.kept_view(s()));
    auto rebuilt = s().meeting_view();
    ASSERT_TRUE(rebuilt);
    expect_notes_written(r, *rebuilt);
    if (in_place) {
      EXPECT_EQ(inode(), before);
    }
  };
  auto add = [&](const session::TranscriptLine& line) {
    ASSERT_TRUE(s().append_transcript(line));
    recorder.written(line, false);
  };

  add(said("u000001", 0.0, 3.0, Track::mic, "S1", "Good morning."));
  add(said("u000002", 3.5, 6.0, Track::system, "S2", "Morning, all."));
  step("the first write", recorder, false);
  add(said("u000003", 6.5, 9.0, Track::system, "S2", "Shall we [start]?"));
  step("a line of the same turn", recorder, true);
  add(said("u000004", 9.5, 12.0, Track::mic, "S1", "Yes."));
  step("a new turn", recorder, true);
  add(said("u000005", 12.5, 12.9, Track::mic, "S1", " "));
  step("a short line without words", recorder, true);
  add(said("u000006", 14.0, 16.0, Track::mic, "S1", "Budget first."));
  add(said("u000007", 13.0, 15.5, Track::system, "S2", "Out of turn."));
  step("a line before the last one", recorder, true);
  add(said("u000008", 16.2, 17.8, Track::mic, "S3", "Let us ship on Friday."));
  step("a turn of a new speaker", recorder, true);
  add(said("u000009", 16.0, 18.0, Track::system, "S1", "Let us ship on Friday."));
  step("an echo of the far end leaves the view", recorder, true);
  add(said("u000010", 17.0, 18.0, Track::mic, "?", "Hm."));
  step("a line of nobody puts a notice at the top", recorder, false);
  add(said("u000011", 19.0, 20.0, Track::mic, "?", "Right."));
  step("a second one", recorder, false);
  add(said("u000012", 21.0, 22.0, Track::mic, "?", "Fine."));
  step("the count at the top written over", recorder, true);

  {
    auto file = s().lock_speakers();
    ASSERT_TRUE(file.has_value());
    auto speakers = file->read().value_or(session::Speakers{});
    speakers.speakers["S2"].name = "Bo";
    ASSERT_TRUE(file->write(speakers));
  }
  step("a speaker named", recorder, false);
  add(said("u000013", 23.0, 25.0, Track::system, "S2", "Thanks."));
  step("a line of the named speaker", recorder, true);

  auto meta = s().read_meta();
  ASSERT_TRUE(meta);
  auto renamed = *meta;
  renamed.title = "Budget review";
  ASSERT_TRUE(s().write_meta(renamed));
  step("the meeting renamed", recorder, false);

  test_support::spill(md, "edited by hand\n");
  add(said("u000014", 26.0, 28.0, Track::mic, "S1", "Next."));
  step("the file written by someone else", recorder, false);

  // A recorder started again on the meeting finds the file as it would
  // write it and leaves it as it is, then grows it.
  RecorderView again = RecorderView::in(s().data());
  step("a new recorder", again, true);
  ASSERT_TRUE(s().append_transcript(said("u000015", 29.0, 31.0, Track::system, "S2", "Done.")));
  step("a line after the restart", again, true);
}
