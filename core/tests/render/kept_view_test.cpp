// The recorder's view kept in memory: after every change a recording makes to
// its records it is the view rebuilt from the files, and the view log it
// emits looking only at what changed is byte for byte the one a writer
// emits from a view rebuilt whole.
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
