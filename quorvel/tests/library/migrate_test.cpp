// A library of an earlier build is brought to this build's layout the first
// time a command opens it; agent run folders go to the Trash, never deleted.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../support/program.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::slurp;
using test_support::spill;

TEST(OpenedLibrary, AFlatLibraryIsMigratedBeforeTheCommandReadsIt) {
  program_test::Scratch scratch;
  const fs::path lib = scratch.root() / "lib", trash = scratch.root() / "trash";
  spill(lib / "config.json", R"({"default_lang": "en", "intelligence": {"mode": "skill"}})");
  spill(lib / "glossary.md", "# Glossary\n");
  const fs::path m = lib / "20240501-0930-weekly";
  spill(m / "meta.json", R"({"title":"Weekly","started_at":"2024-05-01T09:30:00Z","sources":["mic"],"status":"done",)"
                         R"("tags":[],"device":{"name":"test-box"}})");
  spill(m / "state.json", R"({"state":"done","since":"2024-05-01T10:00:00Z","pending_intelligence":[]})");
  spill(m / "meeting.md", "# Weekly\n");
  spill(m / "run-notes-99" / "scratch.txt", "an agent's run");

  const auto r = scratch.run({"--library", lib.string(), "status", "20240501-0930-weekly"},
                             {"QUORVEL_DEVICE_NAME=test-box", "QUORVEL_TRASH_DIR=" + trash.string()});
  // The bare records of this fixture do not make a whole meeting; what matters is where the files went.
  (void)r;
  EXPECT_TRUE(fs::is_regular_file(lib / ".quorvel" / "config.json"));
  EXPECT_NE(slurp(lib / ".quorvel" / "config.json").find("\"library_version\": 2"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(m / ".quorvel" / "meta.json"));
  EXPECT_TRUE(fs::is_regular_file(m / "meeting.md"));
  EXPECT_FALSE(fs::exists(m / "run-notes-99"));
  EXPECT_EQ(slurp(trash / "run-notes-99" / "scratch.txt"), "an agent's run");
}

}  // namespace
