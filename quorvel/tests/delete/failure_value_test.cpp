// The delete body prints its answer but gives its failure back: the command
// line reports it once, and nothing is moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../library/library_fixture.hpp"
#include "../support/failure_value.hpp"
#include "clock.hpp"
#include "delete/delete.hpp"

namespace delete_failure_value_test {

namespace fs = std::filesystem;
using library_test::Env;
using library_test::json_mode;

TEST(DeleteFailureValue, ARefusalComesBackUnprintedAndItsCallerPrintsItOnce) {
  Env env;
  const fs::path lib = env.library();
  const auto s = env.meeting(lib, "20240101-1000-weekly-ab12", "Weekly", "2024-01-01T10:00:00Z");
  // The meeting found first is not moved when a later name finds none.
  failure_value::expect_printed_once(
      env,
      [&] {
        return quorvel::delete_::cmd_delete(lib.string(), {s.id(), "no-such-meeting"}, true, json_mode(),
                                            core::clock::system());
      },
      "no_such_session", 2);
  EXPECT_TRUE(fs::is_directory(s.dir()));
}

}  // namespace delete_failure_value_test
