// `audio clear` as a user runs it: what it would clear, clearing it, and the
// meetings whose recordings are still needed.
#include "audio/segments.hpp"
#include "contract/session/manifest.hpp"
#include "doctor_fixture.hpp"

namespace doctor_test {
namespace {

namespace session = core::contract::session;

// Runs the real program on meetings that have both a sound file and a manifest entry for it. The
// entry written here gives no size in bytes, so the sizes the command reports have to come from
// the file.
class AudioClear : public Setup {
 protected:
  // A meeting keeping one recording of `bytes`.
  session::Session recorded(const std::string& name, const std::string& started_at, session::State state,
                            std::size_t bytes = 1000) {
    auto m = meeting(name, started_at, std::move(state));
    spill(core::audio::segments::audio_folder(m.dir()) / "mic-0.wav", std::string(bytes, 'a'));
    session::AudioManifest manifest;
    manifest.root = session::ManifestRoot::inline_;
    manifest.segments.push_back({"mic-0.wav", session::Track::mic, started_at, 0, 1.0, std::string(64, '0')});
    // EXPECT and not ASSERT, since a failed ASSERT returns without a value and this method has to
    // return the meeting.
    EXPECT_TRUE(session::AudioManifest::write_json(m.manifest_path(), manifest));
    return m;
  }
  Json json_of(const program_test::Outcome& r) { return Json::parse(r.out); }
};

TEST_F(AudioClear, DryRunSaysWhatWouldGoAndConfirmClearsIt) {
  const auto a = recorded("20240101-1000-a-aa11", "2024-01-01T10:00:00Z", done_state());
  const auto b = recorded("20240301-1000-b-bb22", "2024-03-01T10:00:00Z", done_state());
  const auto dry = run({"--json", "--library", library().string(), "audio", "clear"});
  ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
  // Two files of 1000 bytes make 2000, and oldest and newest are the start times of the two
  // meetings. A dry run answers would_remove, the confirmed run below removed.
  const auto want = Json::parse(R"({"sessions": 2, "bytes": 2000, "would_remove": true,
      "oldest": "2024-01-01T10:00:00Z", "newest": "2024-03-01T10:00:00Z", "skipped": []})");
  EXPECT_EQ(json_of(dry), want);
  EXPECT_TRUE(fs::exists(core::audio::segments::audio_folder(a.dir()) / "mic-0.wav"));

  const auto said = run({"--library", library().string(), "audio", "clear"});
  EXPECT_NE(said.out.find("This would clear the recordings of 2 meetings, 2 KB in all, from 2024-01-01 10:00 to "
                          "2024-03-01 10:00. To go ahead, run quorvel --library"),
            std::string::npos)
      << said.out;

  const auto done = run({"--json", "--library", library().string(), "audio", "clear", "--confirm"});
  ASSERT_EQ(done.code, 0) << done.out << done.err;
  EXPECT_EQ(json_of(done), Json::parse(R"({"sessions": 2, "bytes": 2000, "removed": true, "skipped": []})"));
  EXPECT_FALSE(fs::exists(core::audio::segments::audio_folder(a.dir()) / "mic-0.wav"));
  EXPECT_FALSE(fs::exists(core::audio::segments::audio_folder(b.dir()) / "mic-0.wav"));
  // The meetings stay.
  EXPECT_TRUE(fs::exists(a.dir() / ".quorvel" / "meta.json"));
  // Run again without --confirm to show that a cleared meeting no longer counts, although its
  // folder is still in the library.
  const auto again = run({"--library", library().string(), "audio", "clear"});
  EXPECT_NE(again.out.find("This library has no recording to clear."), std::string::npos) << again.out;
}

TEST_F(AudioClear, AMeetingStillRecordingIsSkippedAndNamed) {
  auto state = done_state();
  state.state = session::RunState::recording;
  recorded("20240101-1000-a-aa11", "2024-01-01T10:00:00Z", state);
  const auto r = run({"--json", "--library", library().string(), "audio", "clear", "--confirm"});
  // Skipping a meeting is not a failure, so the exit code stays 0 even though nothing was cleared.
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const auto got = json_of(r);
  EXPECT_EQ(got["sessions"], 0);
  ASSERT_EQ(got["skipped"].size(), 1u) << r.out;
  EXPECT_EQ(got["skipped"][0]["why"], "still_running");
  EXPECT_EQ(got["skipped"][0]["session"], "20240101-1000-a-aa11");
  // The plain text names the meeting by its title, which the fixture sets to "Weekly", where the
  // JSON gives the folder name. The skip is told without --confirm too.
  const auto text = run({"--library", library().string(), "audio", "clear"});
  EXPECT_NE(text.out.find("This library has no recording to clear.\nSkipped \"Weekly\" because it hasn't finished."),
            std::string::npos)
      << text.out;
}

// One meeting's clearing fails (a segment file that cannot be looked at): the
// others are cleared, and the command fails naming it instead of saying all went.
TEST_F(AudioClear, AClearingThatFailsFailsTheCommand) {
  const auto a = recorded("20240101-1000-a-aa11", "2024-01-01T10:00:00Z", done_state());
  const auto b = recorded("20240301-1000-b-bb22", "2024-03-01T10:00:00Z", done_state());
  auto manifest = b.read_manifest().value().value();
  // The name is 304 bytes long, past the 255 that common Linux file systems allow. Looking it up
  // therefore gives an error instead of a plain "not there", which would count as a file already
  // gone.
  manifest.segments.push_back({std::string(300, 'x') + ".wav", session::Track::mic, "2024-03-01T10:00:00Z", 1, 1.0,
                               std::string(64, '0')});
  ASSERT_TRUE(session::AudioManifest::write_json(b.manifest_path(), manifest));
  const auto r = run({"--json", "--library", library().string(), "audio", "clear", "--confirm"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  const auto got = json_of(r);
  EXPECT_EQ(got["error"], "cannot_write") << r.out;
  const fs::path folder = core::audio::segments::audio_folder(b.dir());
  EXPECT_EQ(got["which"], folder.string());
  // The totals hold just what was really cleared: the first meeting's 1000 bytes, and nothing of
  // the one that failed.
  EXPECT_EQ(got["sessions"], 1);
  EXPECT_EQ(got["bytes"], 1000);
  EXPECT_FALSE(fs::exists(core::audio::segments::audio_folder(a.dir()) / "mic-0.wav"));
  // Puts a recording back in the failing meeting, so the second run has something to clear there
  // however far the first one got.
  spill(folder / "mic-0.wav", "again");
  const auto text = run({"--library", library().string(), "audio", "clear", "--confirm"});
  EXPECT_EQ(text.code, 1);
  EXPECT_NE(text.err.find("Couldn't remove the recordings in “" + folder.string() + "”."), std::string::npos) << text.err;
  EXPECT_EQ((text.out + text.err).find("expired"), std::string::npos) << text.out << text.err;
}

// The recordings kept in the app-data audio folder cannot be removed (the
// folder made immutable, which holds even for root): that folder and that act
// are named, not the meeting's folder in the library, and nothing is said to
// have expired.
TEST_F(AudioClear, RecordingsThatCannotBeRemovedNameTheirFolder) {
  auto m = meeting("20240101-1000-a-aa11", "2024-01-01T10:00:00Z", done_state());
  const fs::path kept = core::audio::segments::kept_locally(m.dir());
  spill(kept / "mic-0.wav", std::string(1000, 'a'));
  session::AudioManifest manifest;
  // A local root means the sound lies outside the library, in the folder the manifest names. The
  // device is copied from the meeting's own meta, which the fixture sets to this computer, so that
  // the recordings count as kept here.
  manifest.root = session::ManifestRoot::local;
  manifest.dir = kept.string();
  manifest.device = m.read_meta()->device.name;
  manifest.segments.push_back({"mic-0.wav", session::Track::mic, "2024-01-01T10:00:00Z", 0, 1.0, std::string(64, '0')});
  ASSERT_TRUE(session::AudioManifest::write_json(m.manifest_path(), manifest));
  // Checked before the folder is locked, so that a later failure comes from the lock and not from
  // a meeting the command never found.
  ASSERT_EQ(json_of(run({"--json", "--library", library().string(), "audio", "clear"}))["sessions"], 1);
  // Setting the flag needs the right privileges and a file system that supports it. Where it fails
  // the test is skipped, and nothing has to be undone yet.
  if (std::system(("chattr +i '" + kept.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system keeps no immutable folders";
  // Clears the flag when the test body ends, also after a failed ASSERT. The scratch home is a
  // member of the fixture and goes later, and an immutable folder in it could not be deleted.
  struct Unfix {
    std::string path;
    ~Unfix() { (void)std::system(("chattr -i '" + path + "'").c_str()); }
  } unfix{kept.string()};

  const auto r = run({"--json", "--library", library().string(), "audio", "clear", "--confirm"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(json_of(r)["which"], kept.string()) << r.out;
  EXPECT_EQ(json_of(r)["sessions"], 0);
  const auto text = run({"--library", library().string(), "audio", "clear", "--confirm"});
  EXPECT_EQ(text.code, 1);
  EXPECT_NE(text.err.find("You don't have permission to remove the recordings in “" + kept.string() + "”."),
            std::string::npos)
      << text.err;
  EXPECT_EQ(text.err.find(m.dir().string()), std::string::npos) << text.err;
  EXPECT_EQ((text.out + text.err).find("expired"), std::string::npos) << text.out << text.err;
  EXPECT_TRUE(fs::exists(kept / "mic-0.wav"));
}

TEST_F(AudioClear, TwoMeetingsInOneMinuteGiveTheUndatedSentence) {
  // The starts are 30 seconds apart, and times are shown to the minute, so a range would read from
  // 10:00 to 10:00. It is left out of both the sentence and the JSON.
  recorded("20240101-1000-a-aa11", "2024-01-01T10:00:00Z", done_state());
  recorded("20240101-1000-b-bb22", "2024-01-01T10:00:30Z", done_state());
  const auto r = run({"--json", "--library", library().string(), "audio", "clear"});
  const auto got = json_of(r);
  EXPECT_FALSE(got.contains("oldest")) << r.out;
  const auto text = run({"--library", library().string(), "audio", "clear"});
  EXPECT_NE(text.out.find("This would clear the recordings of 2 meetings, 2 KB in all. To go ahead"), std::string::npos)
      << text.out;
}

TEST_F(AudioClear, GcGoesToTheCleanUp) {
  // The old-style subcommand is recognised by the orphans key in its answer, which clear does not
  // give.
  const auto r = run({"--json", "--library", library().string(), "audio", "gc"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(json_of(r).contains("orphans")) << r.out;
}

}  // namespace
}  // namespace doctor_test
