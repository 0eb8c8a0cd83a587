#include "io/settings.hpp"

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "io/stamp.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace io = core::io;

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// The text is kept between reads, so a change on disk must still show.
TEST(ReadSettings, AChangedFileIsReadAgain) {
  const test_support::TempDir dir("io-settings");
  const fs::path p = dir / "config.json";
  put(p, R"({"a": 1})");
  EXPECT_EQ(io::read_settings(p).value(), R"({"a": 1})");
  EXPECT_EQ(io::read_settings(p).value(), R"({"a": 1})");
  // Rewritten in place, the same length.
  put(p, R"({"a": 2})");
  EXPECT_EQ(io::read_settings(p).value(), R"({"a": 2})");
  // Replaced by a rename.
  put(dir / "next", R"({"a": 3})");
  fs::rename(dir / "next", p);
  EXPECT_EQ(io::read_settings(p).value(), R"({"a": 3})");
  fs::remove(p);
  auto gone = io::read_settings(p);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), io::Kind::not_found);
}

// A file whose change times are old is kept; one rewritten in place within
// the same tick of the file system's clock must not be taken for it.
TEST(ReadSettings, AnOldFileRewrittenInPlaceIsReadAgain) {
  const test_support::TempDir dir("io-settings");
  const fs::path p = dir / "config.json";
  put(p, R"({"a": 1})");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(p, old);
  // Only the change time moved by the step above; the first read keeps nothing yet.
  EXPECT_EQ(io::read_settings(p).value(), R"({"a": 1})");
  put(p, R"({"a": 2})");
  fs::last_write_time(p, old);
  EXPECT_EQ(io::read_settings(p).value(), R"({"a": 2})");
}

bool settled_now(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && io::settled(st);
}

// A kept file is answered from its stat alone; what the path holds instead
// (a link, a folder) must still be read as what it is.
TEST(ReadSettings, AKeptFileReplacedByALinkOrAFolderIsLookedAtAgain) {
  const test_support::TempDir dir("io-settings");
  const fs::path p = dir / "config.json";
  put(p, R"({"a": 1})");
  put(dir / "other", R"({"b": 2})");
  ASSERT_TRUE(test_support::wait_for([&] { return settled_now(p) && settled_now(dir / "other"); },
                                     std::chrono::seconds(10)));
  EXPECT_EQ(io::read_settings(p).value(), R"({"a": 1})");
  EXPECT_EQ(io::read_settings(p).value(), R"({"a": 1})");
  fs::create_symlink(dir / "other", dir / "link");
  fs::rename(dir / "link", p);
  EXPECT_EQ(io::read_settings(p).value(), R"({"b": 2})");
  fs::remove(p);
  fs::create_directory(p);
  auto folder = io::read_settings(p);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), io::Kind::is_a_directory);
}

TEST(ReadSettings, ALargerFileThanSettingsCanBeIsRefused) {
  const test_support::TempDir dir("io-settings");
  const fs::path p = dir / "config.json";
  put(p, std::string(io::settings_max_bytes, ' '));
  EXPECT_TRUE(io::read_settings(p));
  put(p, std::string(io::settings_max_bytes + 1, ' '));
  auto over = io::read_settings(p);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), io::Kind::too_large);
}

}  // namespace
