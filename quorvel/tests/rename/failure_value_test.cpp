// The rename body prints its answer but gives its failure back: the command
// line reports it once.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../library/library_fixture.hpp"
#include "../support/failure_value.hpp"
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
  // Each row is one kind of refusal. The first two exit with 2: a title that is a single blank,
  // and a meeting the library does not have. The third exits with 7, because the meeting is found
  // but its record does not read.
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
    // Spoiled after the meeting was made, so its folder and id still resolve and the refusal comes
    // from the record's contents.
    if (c.damaged_meta) test_support::spill(s.meta_path(), "{not json");
    // The rename is passed as a lambda, not as a finished result, so the helper itself decides
    // when it runs.
    failure_value::expect_printed_once(
        env, [&] { return quorvel::rename::cmd_rename(lib.string(), c.meeting, c.title, json_mode(), core::clock::system()); },
        c.code, c.exit);
  }
}

}  // namespace rename_failure_value_test
