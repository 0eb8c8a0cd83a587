/*
 * Exercises how old meeting audio is cleared: a survey gives each meeting in a library a verdict,
 * a sweep clears the due ones, and a clearing of one meeting looks at its state again before it
 * deletes. `meeting` builds real session folders in a temporary directory, which the tests then
 * damage, link or claim again. Time comes from NOW and the device from ME, so ages and ownership
 * do not depend on the machine. Where a record is unreadable or a meeting is still at work, the
 * expected outcome is that its audio stays.
 */
#include "pipeline/retention.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "contract/lock_wait.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/speakers.hpp"
#include "contract/view/filler.hpp"
#include "support/files.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
namespace retention = core::pipeline::retention;
using retention::Verdict;

// Thirty days after 2024-06-01T00:00:00Z, since June has 30 days, which puts "a-due" exactly on
// the one-month limit.
const auto NOW = core::clock::parse_rfc3339("2024-07-01T00:00:00Z").value();
// Manifests that are to count as recorded here must carry "this-mac" and "dev-1"; "g-elsewhere"
// carries another name and id.
const retention::ThisDevice ME{"this-mac", {}, std::string("dev-1")};

// A finished meeting with two segment files of 4 bytes each in its own audio folder.
session::Session meeting(const fs::path& library, const std::string& name, const std::string& started_at,
                         const std::function<void(session::State&, session::AudioManifest&)>& edit = {}) {
  core::contract::view::install_filler();
  session::Meta meta;
  meta.title = name;
  meta.started_at = started_at;
  session::State state;
  state.state = session::RunState::done;
  session::AudioManifest m;
  m.root = session::ManifestRoot::inline_;
  for (const auto* file : {"mic-1.wav", "system-1.wav"}) {
    session::Segment s;
    s.file = file;
    s.t0_samples = 0;
    s.duration_s = 1;
    m.segments.push_back(s);
  }
  // The edit has to run before the session is created, because the state is handed to `create` and
  // the manifest is written from `m` afterwards.
  if (edit) edit(state, m);
  auto s = session::Session::create(library, name, meta, state).value();
  for (const auto& seg : m.segments) test_support::spill(s.audio_dir() / seg.file, "RIFF");
  // A failed write is only recorded here: an ASSERT returns without a value, which a function that
  // returns a Session cannot do.
  EXPECT_TRUE(s.write_manifest(m));
  return s;
}

TEST(Retention, VerdictsOfASurvey) {
  test_support::TempDir tmp("retention");
  const auto lib = tmp / "library";
  meeting(lib, "a-due", "2024-06-01T00:00:00Z");        // exactly 30 days
  meeting(lib, "b-young", "2024-06-01T00:00:01Z");      // a second younger
  meeting(lib, "c-undated", "last week");
  meeting(lib, "d-recording", "2020-01-01T00:00:00Z", [](auto& st, auto&) { st.state = session::RunState::recording; });
  meeting(lib, "e-owes", "2020-01-01T00:00:00Z",
          [](auto& st, auto&) { st.pending_transcription.push_back({}); });
  // The two files still exist on disk, yet the expected size is 0: the manifest's `cleared_at`
  // decides, not a look into the folder.
  meeting(lib, "f-cleared", "2020-01-01T00:00:00Z", [](auto&, auto& m) { m.cleared_at = "2024-01-01T00:00:00Z"; });
  meeting(lib, "g-elsewhere", "2020-01-01T00:00:00Z", [](auto&, auto& m) {
    m.root = session::ManifestRoot::local;
    m.device = "other-mac";
    m.device_id = "dev-2";
  });
  auto enrol = meeting(lib, "h-enrol", "2020-01-01T00:00:00Z");
  // A speaker who has a name but is not enrolled still needs the audio, so age alone does not make
  // this meeting due.
  test_support::spill(enrol.speakers_path(), R"({"speakers":{"S1":{"name":"Ann","enrolled":false,"seconds":1}}})");
  auto bad_state = meeting(lib, "i-bad-state", "2020-01-01T00:00:00Z");
  // Cut-off JSON: the state cannot be parsed, and the meeting must count as unfinished rather than
  // done.
  test_support::spill(bad_state.state_path(), "{");
  auto bad_speakers = meeting(lib, "j-bad-speakers", "2020-01-01T00:00:00Z");
  test_support::spill(bad_speakers.speakers_path(), "[");

  // Keyed by folder name, so the comparison does not depend on the order in which the survey lists
  // the meetings.
  std::map<std::string, std::pair<Verdict, std::uint64_t>> got;
  for (const auto& c : retention::survey(lib, session::Retention::one_month, NOW, ME))
    got[c.path.filename().string()] = {c.verdict, c.bytes};
  const std::map<std::string, std::pair<Verdict, std::uint64_t>> want{
      {"a-due", {Verdict::due, 8}},
      {"b-young", {Verdict::young, 8}},
      {"c-undated", {Verdict::undated, 8}},
      {"d-recording", {Verdict::unfinished, 8}},
      {"e-owes", {Verdict::owes_transcript, 8}},
      {"f-cleared", {Verdict::no_local_audio, 0}},
      {"g-elsewhere", {Verdict::no_local_audio, 0}},
      {"h-enrol", {Verdict::owes_enrolment, 8}},
      // A record that cannot be read keeps the audio.
      {"i-bad-state", {Verdict::unfinished, 8}},
      {"j-bad-speakers", {Verdict::owes_enrolment, 8}},
  };
  EXPECT_EQ(got, want);
  // The same library without a time limit: even "a-due" and the meetings of 2020 must not come up
  // as due.
  for (const auto& c : retention::survey(lib, session::Retention::forever, NOW, ME))
    EXPECT_NE(c.verdict, Verdict::due);
}

TEST(Retention, SweepClearsOnlyTheMeetingsOwnFiles) {
  test_support::TempDir tmp("retention");
  const auto lib = tmp / "library";
  const auto outside = tmp / "precious.wav";
  test_support::spill(outside, "keep me");
  auto old = meeting(lib, "old", "2020-01-01T00:00:00Z", [](auto&, auto& m) {
    session::Segment s;
    s.file = "../../../precious.wav";  // not a plain name: never touched
    s.t0_samples = 0;
    m.segments.push_back(s);
  });
  // A segment name that is a link to the user's file: the link is not the meeting's audio.
  auto linked = meeting(lib, "linked", "2020-01-01T00:00:00Z");
  fs::remove(linked.audio_dir() / "mic-1.wav");
  fs::create_symlink(outside, linked.audio_dir() / "mic-1.wav");
  const auto young = meeting(lib, "young", "2024-06-30T00:00:00Z");
  test_support::spill(old.transcript_path(), "{}\n");

  const test_support::FixedClock clock(NOW);
  const auto [cleared, bytes] =
      retention::sweep(lib, session::Retention::one_month, clock, ME, old.view(), "en");
  // "old" and "linked" are cleared; "young" is one day old and stays.
  EXPECT_EQ(cleared, 2u);
  // Two files of 4 bytes from "old" and the real system-1.wav of "linked" make 12. The link adds
  // nothing, neither its own size nor that of its target.
  EXPECT_EQ(bytes, 4u + 4u + 4u);
  EXPECT_EQ(test_support::slurp(outside), "keep me");
  EXPECT_TRUE(fs::is_symlink(linked.audio_dir() / "mic-1.wav"));
  EXPECT_FALSE(fs::exists(old.audio_dir() / "mic-1.wav"));
  EXPECT_FALSE(fs::exists(old.audio_dir() / "system-1.wav"));
  // Only audio goes; the transcript written before the sweep must come back byte for byte.
  EXPECT_EQ(test_support::slurp(old.transcript_path()), "{}\n");
  const auto m = old.read_manifest().value().value();
  EXPECT_EQ(m.cleared_at, std::optional<std::string>("2024-07-01T00:00:00Z"));
  // Clearing removes files, not records: the two usual segments and the added one are all still
  // listed.
  EXPECT_EQ(m.segments.size(), 3u);
  EXPECT_TRUE(fs::exists(young.audio_dir() / "mic-1.wav"));

  // Cleared once: a second clearing frees nothing and writes nothing.
  const auto before = test_support::slurp(old.manifest_path());
  EXPECT_EQ(retention::clear(old, clock, ME, "en").value(), 0u);
  EXPECT_EQ(test_support::slurp(old.manifest_path()), before);
}

// `clear` must decide on the state it reads itself, not on an earlier verdict. The meeting is old
// enough and was done when created, so only the change to recording can hold the clearing back.
// That counts as a success that freed 0 bytes, not as an error, and `cleared_at` stays unset so
// that a later sweep can still take the meeting.
TEST(Retention, AMeetingThatStartsAgainUnderTheLockKeepsItsAudio) {
  test_support::TempDir tmp("retention");
  auto s = meeting(tmp / "library", "old", "2020-01-01T00:00:00Z");
  // Between the survey and the clearing a recorder claims the meeting again.
  (void)s.update_state([](session::State& st) { st.state = session::RunState::recording; });
  const test_support::FixedClock clock(NOW);
  EXPECT_EQ(retention::clear(s, clock, ME, "en").value(), 0u);
  EXPECT_TRUE(fs::exists(s.audio_dir() / "mic-1.wav"));
  EXPECT_FALSE(s.read_manifest().value()->cleared_at);
}

TEST(Retention, LocalFolderOnlyForTheMeetingsOwnFolderInTheAppDataAudioFolder) {
  // A temporary home keeps the app data folder, and the audio folders made in it, away from the
  // real user's.
  test_support::TempHome tmp("retention");
  const auto app_data = tmp.app();
  // Gives the manifest a local root on this very device, so in the three cases below only the
  // folder itself can decide the answer.
  auto named = [&](const fs::path& dir) {
    return [dir](auto&, session::AudioManifest& m) {
      m.root = session::ManifestRoot::local;
      m.dir = dir.string();
      m.device = "this-mac";
      m.device_id = "dev-1";
    };
  };
  // Accepted because the path is app data, then "audio", then the meeting's own name, and a real
  // directory stands there.
  auto own = meeting(tmp / "library", "mine", "2020-01-01T00:00:00Z", named(app_data / "audio" / "mine"));
  fs::create_directories(app_data / "audio" / "mine");
  EXPECT_EQ(retention::local_folder(own, ME), std::optional(app_data / "audio" / "mine"));
  // A folder inside the meeting's own audio folder is not a separate one.
  auto inside = meeting(tmp / "library", "inside", "2020-01-01T00:00:00Z", named("inside"));
  fs::create_directories(inside.audio_dir() / "inside");
  EXPECT_FALSE(retention::local_folder(inside, ME));
  // A link of the right name is not the meeting's folder.
  auto link = meeting(tmp / "library", "link", "2020-01-01T00:00:00Z", named(app_data / "audio" / "link"));
  fs::create_directories(tmp / "user-data");
  // The path is of the same form as the accepted one for "mine"; the difference is that a symlink
  // to other data stands there.
  fs::create_directory_symlink(tmp / "user-data", app_data / "audio" / "link");
  EXPECT_FALSE(retention::local_folder(link, ME));
}

}  // namespace
