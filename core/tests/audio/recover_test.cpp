/*
 * Checks what happens to segment files whose recorder died before sealing them. A case writes such
 * files, adds segment_opened lines to the session's run log and calls recover(), then reads the
 * manifest, the folder and the log again. A file the log can place is mended and added to the
 * manifest, one that cannot be placed or mended is renamed to .partial, and one without samples is
 * deleted. Files and log lines have to be in place before recover() runs, since it works from what
 * is on disk.
 */
#include "audio/recover.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "audio/encode.hpp"
#include "audio/segments.hpp"
#include "audio/wav.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/session.hpp"
#include "models/manifest.hpp"
#include "support/files.hpp"
#include "support/fixed_clock.hpp"
#include "support/standup.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace core::audio;
using namespace core::audio::recover;
using core::contract::session::AudioManifest;
using core::contract::session::ManifestRoot;
using core::contract::session::Segment;
using core::contract::session::Session;
using core::contract::session::Track;

namespace {

// Each case gets its own session in a temporary home. The session and its log are optionals
// because they can only be made in SetUp, after the fixture is constructed.
class Recover : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Session::create(tmp_ / "library", test_support::standup_folder, test_support::standup_meta(), {});
    // A fatal failure in SetUp skips the test body, so the cases may use session_ and log_ without
    // checking them.
    ASSERT_TRUE(made) << made.error().message();
    session_.emplace(std::move(*made));
    auto log = core::log::RunLog::open(session_->dir());
    ASSERT_TRUE(log);
    log_.emplace(std::move(*log));
  }

  fs::path folder() const { return segments::kept_locally(session_->dir()); }
  // A segment file as a killed writer leaves it: the header's lengths still 0.
  fs::path unsealed(const std::string& name, std::size_t samples) {
    auto w = encode::open(folder(), name);
    EXPECT_TRUE(w);
    EXPECT_TRUE(w->second.write(std::vector<float>(samples, 0.5f)));
    // The bytes are read back while the writer is still open, so the samples must reach the file
    // first.
    EXPECT_TRUE(w->second.flush());
    std::string bytes = test_support::slurp(w->first);
    // In the 44-byte WAV header, bytes 4 to 7 hold the RIFF length and bytes 40 to 43 the length
    // of the sample data.
    bytes.replace(4, 4, std::string(4, '\0'));
    bytes.replace(40, 4, std::string(4, '\0'));
    test_support::spill(w->first, bytes);
    return w->first;
  }
  void log_line(const std::string& line) {
    // Writes the whole log again with the line at its end, so what was logged before stays in
    // front of it.
    auto text = test_support::slurp(log_->path()) + line + "\n";
    test_support::spill(log_->path(), text);
  }
  std::string run_log() const { return test_support::slurp(log_->path()); }
  AudioManifest manifest() const {
    // The result has two layers: the outer one fails when the manifest cannot be read, the inner
    // one is empty when there is none. Either fails the case and gives an empty manifest, so that
    // later checks do not dereference nothing.
    auto m = session_->read_manifest();
    EXPECT_TRUE(m && *m);
    return m && *m ? **m : AudioManifest{};
  }
  // The studio and ID-1 given here are what a newly written manifest must name as its device.
  Recovered recover() { return recover_unsealed(*session_, Here{"studio", "ID-1"}, &*log_, clock_); }

  test_support::TempHome tmp_{"recover"};
  std::optional<Session> session_;
  std::optional<core::log::RunLog> log_;
  test_support::FixedClock clock_{"2024-05-01T11:00:00Z"};
};

TEST(RecoverNames, OnlyTrackNumberWav) {
  for (std::string_view yes : {"mic-1.wav", "system-12.wav", "mic-0003.wav"}) EXPECT_TRUE(is_segment_name(yes)) << yes;
  // Each name breaks the pattern in one place: no digits, a letter among them, an upper-case
  // ending, another track, no hyphen, no track, or something else after the number.
  for (std::string_view no : {"mic-.wav", "mic-12.WAV", "speaker-1.wav", "mic-1a.wav", "mic-1.wav.partial", "mic1.wav",
                              "mic-1.m4a", "-1.wav"})
    EXPECT_FALSE(is_segment_name(no)) << no;
}

TEST(RecoverNames, FindsWhereTheRunLogOpenedIt) {
  struct Case {
    std::string log;
    std::optional<std::uint64_t> at;
  };
  // The fields may stand in either order, a plus sign and a carriage return are tolerated, and the
  // first matching line wins. The file name must match whole, so mic-30.wav does not answer for
  // mic-3.wav. An empty at_samples is passed over for a later one, while text or a number too
  // large for 64 bits gives nothing.
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:30Z segment_opened file=mic-3.wav at_samples=480000\n", 480000},
      {"2024-05-01T10:00:30Z segment_opened at_samples=+16 file=mic-3.wav\r\n", 16},
      {"t segment_opened file=mic-3.wav at_samples=1\nt segment_opened file=mic-3.wav at_samples=2\n", 1},
      {"t segment_opened file=mic-30.wav at_samples=5\n", std::nullopt},
      {"t segment_sealed file=mic-3.wav at_samples=5\n", std::nullopt},
      {"t segment_opened file=mic-3.wav at_samples= at_samples=7\n", 7},
      {"t segment_opened file=mic-3.wav at_samples=x7\n", std::nullopt},
      {"t segment_opened file=mic-3.wav at_samples=99999999999999999999999\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(opened_at(c.log, "mic-3.wav"), c.at) << c.log;
}

TEST_F(Recover, PlacesASegmentWhereTheRunLogOpenedIt) {
  // At 16 kHz, 8000 samples last 0.5 s, and position 480000 lies 30 s into the recording, which
  // agrees with the 10:00:30 expected below.
  const auto file = unsealed("mic-3.wav", 8000);
  log_line("2024-05-01T10:00:30Z segment_opened file=mic-3.wav at_samples=480000");
  auto got = recover();
  EXPECT_EQ(got.added, std::vector<std::string>{"mic-3.wav"});

  const auto m = manifest();
  EXPECT_EQ(m.root, ManifestRoot::local);
  EXPECT_EQ(m.dir, folder().string());
  EXPECT_EQ(m.device, "studio");
  EXPECT_EQ(m.device_id, "ID-1");
  ASSERT_EQ(m.segments.size(), 1u);
  const Segment& s = m.segments[0];
  EXPECT_EQ(s.track, Track::mic);
  EXPECT_EQ(s.t0_samples, 480000u);
  EXPECT_EQ(s.t0_wall, "2024-05-01T10:00:30Z");
  EXPECT_EQ(s.duration_s, 0.5);
  // The digest is taken from the file as it is now, so the manifest must hold that of the mended
  // bytes and not of the file with zero lengths.
  EXPECT_EQ(s.sha256, *core::models::manifest::sha256_file(file));
  // The mended file reads whole, and readers find it where the manifest says.
  auto pcm = read_wav(file);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->samples.size(), 8000u);
  EXPECT_TRUE(segments::every_file_here(m, session_->dir()));
  EXPECT_NE(run_log().find("segment_recovered file=mic-3.wav seconds=0.50\n"), std::string::npos) << run_log();
  // A second pass finds nothing more to do.
  EXPECT_TRUE(recover().added.empty());
}

// Where a segment began is what the run log recorded at its opening, however
// its file's time was left; a segment whose opening never reached the run log
// cannot be placed and is kept aside whole.
TEST_F(Recover, PlacesByTheRunLogAloneAndKeepsAnUnnamedSegmentAside) {
  AudioManifest listed;
  listed.root = ManifestRoot::local;
  listed.dir = folder().string();
  // This entry has no file on disk. It is there to show that recovery appends to an existing list
  // and keeps what stands in it.
  listed.segments = {Segment{"system-1.wav", Track::system, "2024-05-01T10:00:00Z", 0, 60.0, std::string(64, 'a')}};
  ASSERT_TRUE(session_->write_manifest(listed));
  const auto sys = unsealed("system-2.wav", 16000);
  const auto mic = unsealed("mic-1.wav", 32000);
  // Kept for comparison: the file set aside must still have these bytes, zero lengths included.
  const std::string mic_bytes = test_support::slurp(mic);
  // Only the system file gets a line; mic-1.wav has none on purpose.
  log_line("2024-05-01T10:01:00Z segment_opened file=system-2.wav at_samples=960000");
  // File times that say otherwise: the system file an hour on, the microphone's 5 s in.
  auto touch = [](const fs::path& p, const char* when) {
    // Sets both the access and the modification time, in whole seconds. It has to run after
    // unsealed(), which writes the file and so renews its times.
    const auto t = core::clock::parse_rfc3339(when)->time_since_epoch();
    const timespec ts{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t).count()), 0};
    const timespec both[2] = {ts, ts};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), both, 0), 0);
  };
  // Counting back the file's 1 s from this time would start it at 11:01:00, an hour later than the
  // log says.
  touch(sys, "2024-05-01T11:01:01Z");
  touch(mic, "2024-05-01T10:00:05Z");

  auto got = recover();
  EXPECT_EQ(got.added, std::vector<std::string>{"system-2.wav"});
  EXPECT_EQ(got.set_aside, std::vector<std::string>{"mic-1.wav"});
  const auto m = manifest();
  ASSERT_EQ(m.segments.size(), 2u);
  EXPECT_EQ(m.segments[1].file, "system-2.wav");
  // 960000 / 16000 = 60 s, which gives the wall time one minute after 10:00:00.
  EXPECT_EQ(m.segments[1].t0_samples, 960000u);
  EXPECT_EQ(m.segments[1].t0_wall, "2024-05-01T10:01:00Z");
  EXPECT_FALSE(fs::exists(mic));
  EXPECT_EQ(test_support::slurp(folder() / "mic-1.wav.partial"), mic_bytes);
  EXPECT_NE(run_log().find("partial_segment_kept file=mic-1.wav\n"), std::string::npos) << run_log();
  EXPECT_EQ(run_log().find("segment_recovered file=mic-1.wav"), std::string::npos) << run_log();
}

TEST_F(Recover, SetsAsideWhatItCannotMendAndDropsEmptyHeaders) {
  // Both files get a position, so what happens to them depends on their content and not on a
  // missing log line.
  log_line("t segment_opened file=mic-1.wav at_samples=0");
  log_line("t segment_opened file=mic-2.wav at_samples=0");
  test_support::spill(folder() / "mic-1.wav", std::string(300, 'x'));  // not a WAV file
  // A header with no samples after it holds nothing to keep, so this file is deleted and listed
  // neither as added nor as set aside.
  auto empty = unsealed("mic-2.wav", 0);
  for (std::string_view other : {"mic-.wav", "mic-12.WAV", "speaker-1.wav", "mic-1a.wav"})
    test_support::spill(folder() / other, std::string(300, 'y'));

  auto got = recover();
  EXPECT_TRUE(got.added.empty());
  EXPECT_EQ(got.set_aside, std::vector<std::string>{"mic-1.wav"});
  EXPECT_TRUE(fs::exists(folder() / "mic-1.wav.partial"));
  EXPECT_FALSE(fs::exists(empty));
  // Names that are not segment names are left untouched, although their content is no more a WAV
  // file than that of mic-1.wav.
  for (std::string_view other : {"mic-.wav", "mic-12.WAV", "speaker-1.wav", "mic-1a.wav"})
    EXPECT_EQ(fs::file_size(folder() / other), 300u) << other;
  EXPECT_NE(run_log().find("partial_segment_kept file=mic-1.wav\n"), std::string::npos) << run_log();
  // The first and the last match are the same, so the only mention is the line this case wrote
  // itself.
  EXPECT_EQ(run_log().find("mic-2"), run_log().rfind("mic-2")) << "nothing logged for the empty header";
  // Reading succeeds and finds no manifest: a pass that adds nothing does not create one.
  EXPECT_FALSE(session_->read_manifest().value());
}

TEST_F(Recover, LeavesTheUsersOwnFileAndUnreadableMetaAlone) {
  AudioManifest source;
  // With this root the manifest points at a file of the user's own, so recovery neither adds to
  // the list nor touches a segment lying in the folder.
  source.root = ManifestRoot::source;
  source.segments = {Segment{"/data/in.m4a", Track::mic, "2024-05-01T10:00:00Z", 0, 1.0, ""}};
  ASSERT_TRUE(session_->write_manifest(source));
  const auto file = unsealed("mic-1.wav", 100);
  recover();
  EXPECT_EQ(manifest(), source);
  EXPECT_TRUE(fs::exists(file));

  // Without a start time nothing can be placed: every candidate is kept aside.
  fs::remove(session_->manifest_path());
  test_support::spill(session_->meta_path(), "{");
  EXPECT_EQ(recover().set_aside, std::vector<std::string>{"mic-1.wav"});
  EXPECT_TRUE(fs::exists(folder() / "mic-1.wav.partial"));
}

}  // namespace

namespace {

// A manifest that does not read still holds the only list of the earlier
// segments: it is kept beside itself, and a second one finds its own name.
TEST_F(Recover, KeepsAnUnreadableManifestBeforeWritingANewOne) {
  // The JSON breaks off inside the list, as after an interrupted write, so it cannot be parsed.
  const std::string broken = "{\"root\": \"local\", \"segments\": [{\"file\": \"mic-1.wav\"";
  const fs::path path = session_->manifest_path();
  fs::create_directories(path.parent_path());
  test_support::spill(path, broken);
  // Takes the first name for a set-aside manifest, so the broken one has to go to .unreadable-1
  // and this one must survive.
  test_support::spill(fs::path(path.string() + ".unreadable"), "older");
  unsealed("mic-2.wav", 1600);
  log_line("t segment_opened file=mic-2.wav at_samples=16000");

  auto got = recover();
  EXPECT_EQ(got.added, std::vector<std::string>{"mic-2.wav"});
  EXPECT_EQ(test_support::slurp(fs::path(path.string() + ".unreadable")), "older");
  EXPECT_EQ(test_support::slurp(fs::path(path.string() + ".unreadable-1")), broken);
  const auto m = manifest();
  // The new list starts from nothing: mic-1.wav, named in the broken text, is not carried over.
  ASSERT_EQ(m.segments.size(), 1u);
  EXPECT_EQ(m.segments[0].file, "mic-2.wav");
  EXPECT_NE(run_log().find(" manifest_set_aside"), std::string::npos) << run_log();
}

// When the unreadable manifest cannot be moved, it is not replaced either.
TEST_F(Recover, NeverReplacesAManifestItCannotMoveAside) {
  const fs::path path = session_->manifest_path();
  fs::create_directories(path);  // a folder where the file should be
  unsealed("mic-2.wav", 1600);
  log_line("t segment_opened file=mic-2.wav at_samples=0");
  auto got = recover();
  // The log does give mic-2.wav a position, but with no manifest to record it in, the segment is
  // kept aside instead of being reported as added.
  EXPECT_TRUE(got.added.empty());
  EXPECT_EQ(got.set_aside, std::vector<std::string>{"mic-2.wav"});
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(UnlistedSegment, OnlyRegularFilesNamedLikeSegmentsAndNotKept) {
  test_support::TempDir tmp{"recover-names"};
  const std::vector<std::string> keep{"mic-3.wav"};
  struct Case {
    std::string name;
    bool segment;
  } cases[] = {
      {"mic-12.wav", true}, {"system-0.wav", true}, {"mic-.wav", false},    {"mic-1a.wav", false},
      {"MIC-1.wav", false}, {"mic-1.WAV", false},   {"speaker-1.wav", false}, {"mic-1-2.wav", false},
      {"mic-3.wav", false},  // kept by the list
      {"mic-1.wav.partial", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file must exist before the question is asked, since only a regular file counts. Its
    // content is no WAV, which shows that the answer rests on name and file type alone.
    test_support::spill(tmp / c.name, "x");
    EXPECT_EQ(unlisted_segment(keep, tmp / c.name, c.name), c.segment);
  }
  // A folder or a dangling link of a segment's name is no segment file.
  fs::create_directories(tmp / "sub" / "mic-1.wav");
  EXPECT_FALSE(unlisted_segment(keep, tmp / "sub" / "mic-1.wav", "mic-1.wav"));
  // The target is never created, so the link has a segment's name but leads to no regular file.
  fs::create_symlink(tmp / "missing", tmp / "sub" / "mic-2.wav");
  EXPECT_FALSE(unlisted_segment(keep, tmp / "sub" / "mic-2.wav", "mic-2.wav"));
}

}  // namespace
