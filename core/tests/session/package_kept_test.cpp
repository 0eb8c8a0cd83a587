// The recorder's package kept in memory: after every kind of change to the
// meeting's files, its own appends and other processes' edits alike, the view
// built from it is the view a fresh read of the files gives, byte for byte.
#include "contract/session/package_kept.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/minutes/record.hpp"
#include "contract/render/card_words.hpp"
#include "contract/session/config.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "contract/session/view_seam.hpp"
#include "contract/view/filler.hpp"
#include "contract/view/log.hpp"
#include "contract/view/meeting_view.hpp"
#include "contract/view/regenerate.hpp"
#include "support/files.hpp"
#include "support/lines.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using test_support::mic_line;
namespace view = core::contract::view;
namespace minutes = core::contract::minutes;
using session::KeptPackage;
using session::Session;
using test_support::slurp;
using test_support::spill;

// The newline is added here because append_line ends at the closing brace, and without it the line
// would count as still being written.
std::string text_of(const session::TranscriptLine& l) {
  std::string out;
  l.append_line(out);
  return out + '\n';
}

// Adds bytes to the end of the file, as a writer that has not finished its line would.
void add(const fs::path& p, std::string_view bytes) {
  // Without O_CREAT a missing file fails the check below instead of being quietly started, and
  // O_APPEND puts the bytes after whatever is there now.
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Sets up a recording meeting with one transcript line, and two roads to its view: kept_view goes
// through the KeptPackage under test, fresh_view through the session. Both end in snapshot_body
// with the same hold, so the two strings can be compared byte for byte.
class KeptPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The filler goes into a seam that outlives the test, so TearDown takes it out again and no
    // later test finds it there.
    view::install_filler();
    // A library's settings are written into its folder, never make it.
    fs::create_directories(tmp_ / "library");
    ASSERT_TRUE(session::Config::for_new_library("en").write(tmp_ / "library"));
    session::Meta meta;
    meta.title = "Weekly sync";
    meta.started_at = "2024-05-01T09:30:00Z";
    meta.sources = {session::Source::mic};
    meta.status = "recording";
    session::State state;
    state.state = session::RunState::recording;
    auto made = Session::create(tmp_ / "library", "20240501-0930-weekly-sync-ab12", meta, state);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    meeting_.emplace(std::move(*made));
    // The words are set on the session so that both roads use the same ones; kept_view has to pass
    // s().view() along itself.
    core::contract::render::View v;
    v.words = &core::contract::render::Untranslated::shared();
    meeting_->set_view(v);
    ASSERT_TRUE(meeting_->append_transcript(mic_line("u000001", 1.0, "Good morning everyone.")));
  }
  void TearDown() override { session::view_seam::install(nullptr); }

  const Session& s() const { return *meeting_; }

  // The view log's snapshot from the kept package, or the failure's words.
  std::string kept_view(KeptPackage& kept) const {
    auto package = kept.now();
    // Failures are turned into text in the same way as in fresh_view, so when a step makes the
    // files unreadable, both roads have to fail, and with the same message.
    if (!package) return "failed: " + package.error().message();
    return view::snapshot_body(view::MeetingView::of(**package, s().view()), view::hold_none);
  }
  std::string fresh_view() const {
    auto built = s().meeting_view();
    if (!built) return "failed: " + built.error().message();
    return view::snapshot_body(*built, view::hold_none);
  }

  test_support::TempHome tmp_{"kept"};
  std::optional<Session> meeting_;
};

TEST_F(KeptPackageTest, ViewStaysTheFreshViewOfTheFilesThroughEveryKindOfChange) {
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const fs::path transcript = s().transcript_path();
  // The steps run in this order on one meeting, and each starts from the files the one before
  // left. The rest of a line needs its first half, and mending a file needs the damage, so steps
  // cannot be moved or dropped one at a time.
  const std::vector<Step> steps = {
      {"nothing changed", [] {}},
      {"one line appended", [&] { ASSERT_TRUE(s().append_transcript(mic_line("u000002", 4.0, "Let us begin.", "S2"))); }},
      {"several lines between two looks",
       [&] {
         // Adds u000003, u000004 and u000005 at 9.0, 12.0 and 15.0 with no look in between, so a
         // single refresh has to take in three lines.
         for (int i = 3; i < 6; ++i)
           ASSERT_TRUE(s().append_transcript(mic_line("u00000" + std::to_string(i), 3.0 * i, "Point " + std::to_string(i))));
       }},
      {"a later revision of a line",
       [&] {
         // Same id with rev 2. The file now holds both revisions, and the kept package must make
         // of them what a fresh read does.
         auto again = mic_line("u000002", 4.0, "Let us start.", "S2");
         again.rev = 2;
         ASSERT_TRUE(s().append_transcript(again));
       }},
      {"a summary appended",
       [&] {
         session::SummaryLine sum;
         sum.id = "s0001";
         sum.t0 = 0.0;
         sum.t1 = 15.0;
         sum.lang = "en";
         sum.text = "The team met.";
         sum.at = "2024-05-01T09:35:00Z";
         ASSERT_TRUE(s().append_summary(sum));
       }},
      {"the state rewritten", [&] { ASSERT_TRUE(s().update_state([](session::State& st) { st.audio_s = 20.0; })); }},
      {"a speaker named by another process",
       [&] {
         // A second Session on the same folder stands in for the other process: the kept package
         // can learn of the change only from the file.
         auto other = Session::new_from_path(s().dir());
         ASSERT_TRUE(other.has_value());
         auto file = other->lock_speakers();
         ASSERT_TRUE(file.has_value());
         session::Speakers table;
         table.speakers["S1"].name = "Ana";
         ASSERT_TRUE(file->write(table));
       }},
      {"half a line written", [&] { add(transcript, R"({"id":"u000006","t0":30.0,)"); }},
      {"the rest of that line",
       [&] {
         // Drops the bytes that are already in the file from the front of the whole line and adds
         // what is left, with its newline. This works only while append_line starts a line with id
         // and then t0 written as 30.0, exactly as the half line above spells it.
         std::string whole = text_of(mic_line("u000006", 30.0, "Any questions?"));
         add(transcript, std::string_view(whole).substr(std::string_view(R"({"id":"u000006","t0":30.0,)").size()));
       }},
      {"the transcript replaced whole",
       [&] { ASSERT_TRUE(s().rewrite_transcript({mic_line("u000001", 1.0, "Good morning."), mic_line("u000007", 40.0, "Next.")})); }},
      {"the transcript written again in place, longer",
       [&] {
         // The file grows, as it would by an append, but its earlier bytes change too. Reading
         // only what lies past the old end would leave outdated lines in the kept package.
         spill(transcript, text_of(mic_line("u000001", 1.0, "Morning, all of you.")) + text_of(mic_line("u000008", 50.0, "Done?")) +
                               text_of(mic_line("u000009", 55.0, "Yes, done.", "S2")));
       }},
      {"minutes written",
       [&] {
         minutes::Minutes m;
         m.lang = "en";
         m.at = "2024-05-01T10:30:00Z";
         m.summary = "A short meeting.";
         ASSERT_TRUE(minutes::write(s().dir(), m));
       }},
      {"the library's settings changed",
       [&] { ASSERT_TRUE(session::Config::for_new_library("zh").write(tmp_ / "library")); }},
      {"meta.json unreadable", [&] { spill(s().meta_path(), "{"); }},
      {"meta.json mended",
       [&] {
         session::Meta meta;
         meta.title = "Weekly sync, renamed";
         // Set by hand because write_meta gets the whole record here, while in SetUp the id was
         // left for create to fill in from the folder's name.
         meta.id = "20240501-0930-weekly-sync-ab12";
         meta.started_at = "2024-05-01T09:30:00Z";
         meta.sources = {session::Source::mic};
         meta.status = "recording";
         ASSERT_TRUE(s().write_meta(meta));
       }},
      {"speakers.json unreadable", [&] { spill(s().speakers_path(), "[1,"); }},
      {"speakers.json gone", [&] { fs::remove(s().speakers_path()); }},
      {"state.json unreadable", [&] { spill(s().state_path(), "nope"); }},
  };

  // Built once and carried through every step. A new one for each step would read all the files
  // afresh and prove nothing about keeping them.
  KeptPackage kept(s());
  std::string before;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Taken after the change and from the files alone, so it is the measure for both looks at the
    // kept package.
    const std::string fresh = fresh_view();
    EXPECT_EQ(kept_view(kept), fresh);
    // A second look at unchanged files gives the same again.
    EXPECT_EQ(kept_view(kept), fresh);
    before = fresh;
  }
}

TEST_F(KeptPackageTest, SpeakerRenamedWhileRecordingShowsAtTheNextLook) {
  ASSERT_TRUE(s().append_transcript(mic_line("u000002", 4.0, "Hello.", "S2")));
  KeptPackage kept(s());
  auto first = kept.now();
  ASSERT_TRUE(first.has_value());
  // The transcript already uses S2 but the speakers table has no entry for it, so the name found
  // later can only come from the write below.
  ASSERT_FALSE((*first)->speakers.speakers.contains("S2"));

  // A label command in another process names S2 between two refreshes.
  auto label = Session::new_from_path(s().dir());
  ASSERT_TRUE(label.has_value());
  {
    // The handle goes out of scope at the end of this block, before the next look, as it would
    // once the other command had finished.
    auto file = label->lock_speakers();
    ASSERT_TRUE(file.has_value());
    session::Speakers table;
    table.speakers["S2"].name = "Bo";
    ASSERT_TRUE(file->write(table));
  }
  // Nothing tells the kept package that speakers.json changed; now() has to find that out by
  // itself.
  auto again = kept.now();
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE((*again)->speakers.speakers.contains("S2"));
  EXPECT_EQ((*again)->speakers.speakers.at("S2").name, "Bo");
  // The name has to reach the text of the view as well, not just the table in the package.
  EXPECT_NE(kept_view(kept).find(R"("name":"Bo")"), std::string::npos);
}

}  // namespace
