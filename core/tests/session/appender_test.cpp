// One writer's appends over a run through one handle: the lines land whole
// and in order, a file replaced under the writer gets the next line, and a
// library migrated meanwhile to a newer version is refused from the next line.
#include "contract/session/appender.hpp"

#include <gtest/gtest.h>

#include "contract/atomic.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using test_support::slurp;
using test_support::spill;

class Appending : public ::testing::Test {
 protected:
  void SetUp() override {
    spill(library_ / ".quorvel" / "config.json", settings(2));
    fs::create_directories(file_.parent_path());
  }
  static std::string settings(int version) {
    return R"({"library_version": )" + std::to_string(version) + R"(, "default_lang": "en", "intelligence": {"mode": "skill"}})";
  }

  test_support::TempHome tmp_{"appender"};
  fs::path library_ = tmp_.path() / "library";
  fs::path file_ = library_ / "20240501-0930-sync-ab12" / ".quorvel" / "transcript.jsonl";
};

TEST_F(Appending, LinesLandWholeInTheFileThePathNamesNow) {
  session::Appender lines(file_);
  ASSERT_TRUE(lines.append_line(R"({"n":1})"));  // makes the file
  ASSERT_TRUE(lines.append_line(R"({"n":2})"));
  // A last line left without its newline by another writer is settled first.
  spill(file_, slurp(file_) + R"({"n":3})");
  ASSERT_TRUE(lines.append_line(R"({"n":4})"));
  EXPECT_EQ(slurp(file_), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n");
  // Replaced whole by a rewrite: the next line goes into the new file.
  ASSERT_TRUE(core::contract::atomic::write_atomic(file_, "{\"n\":0}\n"));
  ASSERT_TRUE(lines.append_line(R"({"n":5})"));
  EXPECT_EQ(slurp(file_), "{\"n\":0}\n{\"n\":5}\n");
  // Removed: the next line makes it again.
  fs::remove(file_);
  ASSERT_TRUE(lines.append_line(R"({"n":6})"));
  EXPECT_EQ(slurp(file_), "{\"n\":6}\n");
  EXPECT_FALSE(lines.append_line("{\"n\":\n7}"));
  EXPECT_EQ(slurp(file_), "{\"n\":6}\n");
}

TEST_F(Appending, ALibraryMigratedMeanwhileIsRefusedFromTheNextLine) {
  session::Appender lines(file_);
  ASSERT_TRUE(lines.append_line(R"({"n":1})"));
  ASSERT_TRUE(lines.append_line(R"({"n":2})"));
  // Another process moves the library on, replacing its settings atomically.
  ASSERT_TRUE(core::contract::atomic::write_atomic_str(library_ / ".quorvel" / "config.json", settings(3)));
  auto refused = lines.append_line(R"({"n":3})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(core::io::Kind::read_only)) << refused.error().message();
  // Put back at this build's version (by hand: the gate refuses this build), the lines go on.
  spill(tmp_.path() / "config.json", settings(2));
  fs::rename(tmp_.path() / "config.json", library_ / ".quorvel" / "config.json");
  ASSERT_TRUE(lines.append_line(R"({"n":4})"));
  EXPECT_EQ(slurp(file_), "{\"n\":1}\n{\"n\":2}\n{\"n\":4}\n");
}

}  // namespace
