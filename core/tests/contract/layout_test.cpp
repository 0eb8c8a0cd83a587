/*
 * Checks how the paths inside a session or library folder are chosen and which file names count as
 * a package's or library's own data. The fixture cases build small trees in a temporary folder and
 * query them, since the answers depend on what is on disk. The name cases at the end pass plain
 * strings and need no files.
 */
#include "contract/layout.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace core::contract;

namespace {

class LayoutTest : public ::testing::Test {
 protected:
  fs::path make_dir(const fs::path& rel) {
    fs::create_directories(dir_ / rel);
    return dir_ / rel;
  }
  // An ofstream creates the file but not its folders and fails silently, so make_dir has to run
  // first for the same folder.
  void touch(const fs::path& rel) { std::ofstream(dir_ / rel) << "{}\n"; }
  test_support::TempDir tmp_{"layout"};
  // Must stay below tmp_: members are built in declaration order and this one reads tmp_.path().
  fs::path dir_ = tmp_.path();
};

TEST_F(LayoutTest, IsSessionWantsMetaAsARegularFileInEitherLayout) {
  make_dir("new/.quorvel");
  touch("new/.quorvel/meta.json");
  make_dir("flat");
  touch("flat/meta.json");
  // A folder called meta.json would satisfy a bare existence check, so both layouts get one.
  make_dir("folder-meta/.quorvel/meta.json");
  make_dir("flat-folder-meta/meta.json");
  make_dir("empty");

  EXPECT_TRUE(layout::is_session(dir_ / "new"));
  EXPECT_TRUE(layout::is_session(dir_ / "flat"));
  EXPECT_FALSE(layout::is_session(dir_ / "folder-meta"));
  EXPECT_FALSE(layout::is_session(dir_ / "flat-folder-meta"));
  EXPECT_FALSE(layout::is_session(dir_ / "empty"));
  EXPECT_FALSE(layout::is_session(dir_ / "missing"));
}

TEST_F(LayoutTest, DataFolderPrefersHiddenThenFlatThenWhereItWillBe) {
  make_dir("both/.quorvel");
  touch("both/meta.json");
  make_dir("flat");
  touch("flat/meta.json");
  make_dir("empty");

  EXPECT_EQ(layout::session_data(dir_ / "both"), dir_ / "both/.quorvel");
  EXPECT_EQ(layout::session_data(dir_ / "flat"), dir_ / "flat");
  EXPECT_EQ(layout::session_data(dir_ / "empty"), dir_ / "empty/.quorvel");
  EXPECT_FALSE(fs::exists(dir_ / "empty/.quorvel"));

  // A library's flat sign is config.json, not meta.json.
  make_dir("lib-flat");
  touch("lib-flat/config.json");
  EXPECT_EQ(layout::library_data(dir_ / "lib-flat"), dir_ / "lib-flat");
  // "flat" holds only meta.json, which is no sign of a library, so the answer is the hidden path
  // although nothing exists there.
  EXPECT_EQ(layout::library_data(dir_ / "flat"), dir_ / "flat/.quorvel");
  EXPECT_EQ(LibraryPaths{dir_ / "lib-flat"}.library_data(), dir_ / "lib-flat");
  EXPECT_EQ(SessionPaths{dir_ / "flat"}.package_data(), dir_ / "flat");
}

TEST_F(LayoutTest, MinutesPathFollowsTheDataFolder) {
  make_dir("flat");
  touch("flat/meta.json");
  // No meta.json goes in here: the hidden folder alone decides the path.
  make_dir("new/.quorvel");
  EXPECT_EQ(minutes::path(dir_ / "flat", "en"), dir_ / "flat/minutes.en.json");
  EXPECT_EQ(minutes::path(dir_ / "new", "zh"), dir_ / "new/.quorvel/minutes.zh.json");
}

TEST(LayoutNames, NoteName) {
  // Equal arguments give the plain name; otherwise the first one goes into it, so ("en", "zh")
  // gives meeting.en.md.
  EXPECT_EQ(layout::note_name("en", "en"), "meeting.md");
  EXPECT_EQ(layout::note_name("en", "zh"), "meeting.en.md");
  EXPECT_EQ(layout::note_name("zh", "en"), "meeting.zh.md");
}

TEST(LayoutNames, PackageData) {
  for (const char* own : {"minutes.en.json", "minutes.x.json", "state.json.tmp-42-0", "log", "audio",
                          "transcript.teams.jsonl", "view.jsonl.lock", "session.lock", "minutes.en.json.tmp-1-2"})
    EXPECT_TRUE(layout::is_package_data(own)) << own;
  // Near misses: an empty or absent middle part, other letter case, and extra characters at either
  // end.
  for (const char* other : {"minutes..json", "minutes.json", "Meta.json", "meeting.md", "config.json", "", ".tmp-1",
                            "state.jsonx", "xstate.json", "minutes.en.JSON"})
    EXPECT_FALSE(layout::is_package_data(other)) << other;
}

TEST(LayoutNames, LibraryData) {
  for (const char* own : {"enroll", "glossary.md.lock", "config.json", "config.json.lock", "library.lock",
                          "voiceprints.json", "config.json.tmp-7-0"})
    EXPECT_TRUE(layout::is_library_data(own)) << own;
  for (const char* other : {"glossary.md", "meta.json", "Config.json", "enrol", ""})
    EXPECT_FALSE(layout::is_library_data(other)) << other;
}

}  // namespace
