// The rename body prints its answer but gives its failure back: the command
// line reports it once.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../library/library_fixture.hpp"
#include "clock.hpp"
#include "rename/rename.hpp"

namespace rename_failure_value_test {

namespace fs = std::filesystem;
using library_test::Env;
using library_test::json_mode;

TEST(RenameFailureValue, ARefusalComesBackUnprintedAndItsCallerPrintsItOnce) {
  struct Case {
    std::string meeting;
    std::string title;
    bool damaged_meta;
    std::string code;
    int exit;
  };
  const std::vector<Case> cases{
      {"20240101-1000-weekly-ab12", " ", false, "bad_title", 2},
      {"no-such-meeting", "Retro", false, "no_such_session", 2},
      {"20240101-1000-weekly-ab12", "Retro", true, "package_corrupt", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Env env;
    const fs::path lib = env.library();
    const auto s = env.meeting(lib, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z");
    if (c.damaged_meta) test_support::spill(s.meta_path(), "{not json");
    std::optional<quorvel::cli::Ended> got;
    auto body = env.run([&] {
      got = quorvel::rename::cmd_rename(lib.string(), c.meeting, c.title, json_mode(), core::clock::system());
    });
    EXPECT_EQ(body.out, "");
    EXPECT_EQ(body.err, "");
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().code, c.code);

    int exit = -1;
    auto reported = env.run([&] { exit = quorvel::cli::exit_of(json_mode(), *got); });
    EXPECT_EQ(exit, c.exit);
    EXPECT_EQ(reported.json()["error"], c.code);
    EXPECT_EQ(std::count(reported.out.begin(), reported.out.end(), '\n'), 1);
  }
}

}  // namespace rename_failure_value_test
