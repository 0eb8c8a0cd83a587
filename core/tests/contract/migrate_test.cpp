// Migrating libraries of the flat layout and of versions 0 and 1: where every
// file ends, what stays, resuming after a cut, meetings left while in use.
#include "contract/migrate/migrate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "contract/lock.hpp"
#include "intelligence/harness/folder.hpp"
#include "support/children.hpp"
#include "support/files.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace migrate = core::contract::migrate;
using test_support::slurp;
using test_support::spill;

const std::string here = "test-box";

core::platform::ThisDevice this_device() { return {here, {}, std::nullopt}; }

// Accepts either form of name, the current one or that of version 1. The migration takes this test
// as an option.
bool run_folder(std::string_view name) {
  return core::intelligence::harness::parse_folder_name(name) ||
         core::intelligence::harness::parse_v1_folder_name(name);
}

class Migrate : public ::testing::Test {
 protected:
  test_support::TempDir dir{"migrate"};
  // Not created here: a test that plants no files starts without a library folder.
  fs::path lib = dir / "lib";
  // Starts at the real time, because it is compared with modification times that the file system
  // sets.
  test_support::FixedClock clock{core::clock::Time(std::chrono::system_clock::now().time_since_epoch())};
  // Counts calls of the device callback, so tests can tell whether and how often the migration
  // asked for it.
  int device_asked = 0;

  migrate::Device device() {
    return [this] {
      ++device_asked;
      return this_device();
    };
  }

  // Runs the migration over lib with the fixture's clock and device. A test may pass a step check,
  // and returning false from it cuts the run at that step; without one the option keeps its
  // default.
  std::expected<migrate::Outcome, core::io::Error> go(migrate::StepCheck step = {}) {
    migrate::Options o;
    o.is_run_folder = run_folder;
    if (step) o.step = std::move(step);
    return migrate::run_with(lib, device(), clock, o);
  }

  // A flat meeting recorded on this computer, idle: its files at the top.
  fs::path flat_meeting(const std::string& name, const std::string& device_name = here) {
    const fs::path m = lib / name;
    spill(m / "meta.json", R"({"title":"T","device":{"name":")" + device_name + R"("}})");
    spill(m / "state.json", R"({"state":"done"})");
    spill(m / "transcript.jsonl", "{}\n");
    spill(m / "audio" / "mic-000.wav", "RIFF");
    spill(m / "meeting.md", "# notes\n");
    spill(m / "transcript.md", "text\n");
    // A file the migration does not know; it has to stay where the user put it.
    spill(m / "mine.txt", "the user's own\n");
    return m;
  }

  void flat_library() {
    spill(lib / "config.json", R"({"default_lang": "en"})");
    spill(lib / "voiceprints.json", "{}");
    spill(lib / "enroll" / "alice" / "1.wav", "RIFF");
    spill(lib / "glossary.md", "# Glossary\n");
  }

  // Looks at the entry itself without following links, so a dangling link still counts as
  // existing.
  static bool exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
  }
};

TEST_F(Migrate, AFlatLibraryEndsInTheHiddenLayoutWithItsNotesInPlace) {
  flat_library();
  const fs::path m = flat_meeting("20240501-0930-weekly");
  spill(m / ".lock", "");  // an empty session lock of the flat layout counts as free
  auto out = go();
  ASSERT_TRUE(out) << out.error().message();
  const auto& done = std::get<migrate::Done>(*out);
  // Counts meetings, not files: one meeting with several files gives 1.
  EXPECT_EQ(done.moved, 1u);
  EXPECT_TRUE(done.left.empty());

  for (const char* f : {"config.json", "voiceprints.json", "enroll/alice/1.wav"}) {
    EXPECT_TRUE(exists(lib / ".quorvel" / f)) << f;
    EXPECT_FALSE(exists(lib / f)) << f;
  }
  EXPECT_TRUE(exists(lib / "glossary.md"));
  // The flat .lock is not dropped but arrives under its new name, session.lock.
  for (const char* f : {"meta.json", "state.json", "transcript.jsonl", "audio/mic-000.wav", "session.lock"}) {
    EXPECT_TRUE(exists(m / ".quorvel" / f)) << f;
  }
  for (const char* f : {"meta.json", ".lock", "audio"}) EXPECT_FALSE(exists(m / f)) << f;
  for (const char* f : {"meeting.md", "transcript.md", "mine.txt"}) EXPECT_TRUE(exists(m / f)) << f;
  // The version is added to the existing settings; the next check makes sure that default_lang
  // survived the rewrite.
  EXPECT_NE(slurp(lib / ".quorvel" / "config.json").find("\"library_version\": 2"), std::string::npos);
  EXPECT_NE(slurp(lib / ".quorvel" / "config.json").find("\"default_lang\": \"en\""), std::string::npos);
  EXPECT_FALSE(exists(lib / ".quorvel" / "library.lock"));
  EXPECT_FALSE(exists(lib / migrate::marker));
  EXPECT_FALSE(exists(m / migrate::marker));

  // Done once: a second run finds nothing to do.
  auto again = go();
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<migrate::Nothing>(*again));
}

TEST_F(Migrate, VersionZeroOrOneMigratesItsMeetingsAndRaisesTheVersion) {
  for (int version : {0, 1}) {
    // The first pass leaves a library at version 2, which the second would otherwise find with
    // nothing to do.
    fs::remove_all(lib);
    spill(lib / ".quorvel" / "config.json", R"({"library_version": )" + std::to_string(version) + "}");
    const fs::path m = flat_meeting("m");
    auto out = go();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(std::get<migrate::Done>(*out).moved, 1u) << version;
    EXPECT_TRUE(exists(m / ".quorvel" / "meta.json"));
    EXPECT_NE(slurp(lib / ".quorvel" / "config.json").find("\"library_version\": 2"), std::string::npos);
  }
}

TEST_F(Migrate, NothingTooNewAndLockedTouchNothing) {
  // A folder without meta.json is no meeting, and the library has no config.json, so there is
  // nothing to migrate.
  fs::create_directories(lib / "loose");
  auto nothing = go();
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(std::holds_alternative<migrate::Nothing>(*nothing));
  EXPECT_FALSE(exists(lib / ".quorvel"));

  spill(lib / "config.json", R"({"library_version": 3})");
  flat_meeting("m");
  auto newer = go();
  ASSERT_TRUE(newer);
  EXPECT_EQ(std::get<migrate::TooNew>(*newer).version, 3u);
  EXPECT_FALSE(exists(lib / migrate::marker));
  EXPECT_TRUE(exists(lib / "m" / "meta.json"));

  spill(lib / "config.json", "{}");
  fs::create_directories(lib / migrate::marker);
  // The parent process is alive, is not this one, and the time is current, so the lock cannot pass
  // as stale or as our own.
  const core::contract::lock::LockFile other{static_cast<std::uint32_t>(::getppid()), core::contract::lock::host_name(),
                                             clock.now_iso()};
  // The lock lies in the marker folder, as it would while another process is midway through the
  // migration.
  spill(lib / migrate::marker / "library.lock", other.to_json());
  auto locked = go();
  ASSERT_TRUE(locked);
  EXPECT_TRUE(std::holds_alternative<migrate::Locked>(*locked));
  EXPECT_TRUE(exists(lib / "m" / "meta.json"));
  // None of these three outcomes gets as far as judging a meeting, so the device is not needed.
  EXPECT_EQ(device_asked, 0);
}

TEST_F(Migrate, AMeetingInUseIsLeftUntilItsRecorderIsGone) {
  flat_library();
  const fs::path busy = flat_meeting("busy");
  // The test's own pid is certain to be alive, which makes this a recording in progress.
  spill(busy / "state.json", R"({"state":"recording","pid":)" + std::to_string(::getpid()) + "}");
  flat_meeting("idle");
  auto out = go();
  ASSERT_TRUE(out) << out.error().message();
  const auto& done = std::get<migrate::Done>(*out);
  EXPECT_EQ(done.moved, 1u);
  EXPECT_EQ(done.left, std::vector<std::string>{"busy"});
  // Once for the whole run, although two meetings had to be judged.
  EXPECT_EQ(device_asked, 1);
  // While a meeting is left behind the version must not rise, or the next run would find nothing
  // to do and "busy" would stay flat.
  EXPECT_EQ(slurp(lib / ".quorvel" / "config.json").find("library_version"), std::string::npos);

  spill(busy / "state.json", R"({"state":"done","pid":)" + std::to_string(test_support::dead_pid()) + "}");
  auto later = go();
  ASSERT_TRUE(later) << later.error().message();
  // Counts this run only: "idle" had moved in the first one.
  EXPECT_EQ(std::get<migrate::Done>(*later).moved, 1u);
  EXPECT_TRUE(exists(busy / ".quorvel" / "meta.json"));
  EXPECT_NE(slurp(lib / ".quorvel" / "config.json").find("\"library_version\": 2"), std::string::npos);
}

TEST_F(Migrate, AMeetingOfAnotherComputerWaitsTenMinutesAfterItsLastChange) {
  const fs::path m = flat_meeting("m", "other-box");
  // The clock is set from the file's own timestamp, nanoseconds included, so that 599 s and 600 s
  // fall exactly on either side of the limit.
  struct stat st{};
  ASSERT_EQ(::stat((m / "state.json").c_str(), &st), 0);
  const auto changed =
      core::clock::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  clock.set(changed + std::chrono::seconds(599));
  EXPECT_TRUE(migrate::in_use(m, this_device(), clock));
  clock.set(changed + std::chrono::seconds(600));
  EXPECT_FALSE(migrate::in_use(m, this_device(), clock));
  // Recorded here and unlocked: never in use, whatever its age.
  const fs::path mine = flat_meeting("mine");
  EXPECT_FALSE(migrate::in_use(mine, this_device(), clock));
}

TEST_F(Migrate, ACutRunResumesFromItsMarkers) {
  flat_library();
  const fs::path m = flat_meeting("m");
  auto cut = go([](std::string_view step) { return step != "move meta.json"; });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "migration cut off");
  EXPECT_TRUE(cut.error().is(core::io::Kind::interrupted));
  // The marker stays in the meeting and tells the next run where to resume, while the library's
  // lock is let go even on this failed run.
  EXPECT_TRUE(exists(m / migrate::marker));
  EXPECT_FALSE(exists(lib / ".quorvel" / "library.lock"));

  // Resumed without the in-use test: even a live pid does not hold it back.
  spill(m / "state.json", R"({"state":"recording","pid":)" + std::to_string(::getpid()) + "}");
  auto resumed = go();
  ASSERT_TRUE(resumed) << resumed.error().message();
  // A resumed meeting counts as moved in the run that finishes it.
  EXPECT_EQ(std::get<migrate::Done>(*resumed).moved, 1u);
  EXPECT_TRUE(exists(m / ".quorvel" / "meta.json"));
  EXPECT_FALSE(exists(m / migrate::marker));
}

TEST_F(Migrate, ACutBeforeTheLibraryRenameMergesIntoAnExistingDataFolder) {
  flat_library();
  auto cut = go([](std::string_view step) { return step != "rename the library's .quorvel.migrating"; });
  ASSERT_FALSE(cut);
  // The check is asked before its step is carried out, so config.json is still in the marker
  // folder.
  EXPECT_TRUE(exists(lib / migrate::marker / "config.json"));
  // With a data folder already in place and not empty, a plain rename onto it would fail; the
  // contents have to be merged.
  spill(lib / ".quorvel" / "other.txt", "already here");
  auto again = go();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(exists(lib / ".quorvel" / "config.json"));
  EXPECT_TRUE(exists(lib / ".quorvel" / "other.txt"));
  EXPECT_FALSE(exists(lib / migrate::marker));
}

TEST_F(Migrate, RunFoldersGoAndLookAlikesStay) {
  const fs::path m = flat_meeting("m");
  spill(lib / "config.json", "{}");
  for (const char* f : {"run-notes-99", ".quorvel-run-1234", ".quorvel-run-notes-99"}) spill(m / f / "x", "");
  // Without the hidden prefix this name is not recognised, though .quorvel-run-1234 is.
  spill(m / "run-1234" / "x", "");
  // The name alone is not enough: it also has to be a folder.
  spill(m / "run-files-7", "a file of that form");
  std::vector<fs::path> set_aside;
  migrate::Options o;
  o.is_run_folder = run_folder;
  // Disposing of a run folder is left to this callback, which here notes the name and deletes the
  // folder.
  o.set_aside = [&](const fs::path& p) -> std::expected<void, core::io::Error> {
    set_aside.push_back(p.filename());
    fs::remove_all(p);
    return {};
  };
  auto out = migrate::run_with(lib, device(), clock, o);
  ASSERT_TRUE(out) << out.error().message();
  // The whole vector is compared, so the order is fixed too: by name, with the dot before the
  // letter r.
  EXPECT_EQ(set_aside, (std::vector<fs::path>{".quorvel-run-1234", ".quorvel-run-notes-99", "run-notes-99"}));
  EXPECT_TRUE(exists(m / "run-1234" / "x"));
  EXPECT_TRUE(exists(m / "run-files-7"));
}

TEST_F(Migrate, HiddenFoldersAndLinksAreNeverMeetings) {
  spill(lib / "config.json", "{}");
  spill(lib / ".hidden" / "meta.json", "{}");
  // The ".." puts this meeting beside lib, so that the library reaches it only through the link.
  const fs::path real = flat_meeting("../elsewhere");
  fs::create_directory_symlink(real, lib / "link");
  auto out = go();
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<migrate::Done>(*out).moved, 0u);
  EXPECT_TRUE(exists(lib / ".hidden" / "meta.json"));
  EXPECT_TRUE(exists(real / "meta.json"));
}

TEST_F(Migrate, AMergeNeverPutsAnOlderFileOverANewerOne) {
  const fs::path src = dir / "src.json", dst = dir / "dst.json";
  spill(src, "older");
  spill(dst, "newer");
  const auto t = fs::last_write_time(dst);
  // The ages are set by hand, since two files written one after the other could share a timestamp.
  fs::last_write_time(src, t - std::chrono::hours(1));
  ASSERT_TRUE(migrate::move_merging(src, dst));
  EXPECT_EQ(slurp(dst), "newer");
  // The older file is kept beside the target with .older added to its name, so neither version is
  // lost.
  EXPECT_EQ(slurp(dir / "dst.json.older"), "older");
  EXPECT_FALSE(exists(src));
  // An older target is replaced as a rename does.
  spill(src, "newest");
  fs::last_write_time(src, t + std::chrono::hours(1));
  ASSERT_TRUE(migrate::move_merging(src, dst));
  EXPECT_EQ(slurp(dst), "newest");
}

}  // namespace
