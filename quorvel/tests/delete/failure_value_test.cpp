// The delete body prints its answer but gives its failure back: the command
// line reports it once, and nothing is moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../library/library_fixture.hpp"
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
  std::optional<quorvel::cli::Ended> got;
  // The meeting found first is not moved when a later name finds none.
  auto body = env.run([&] {
    got = quorvel::delete_::cmd_delete(lib.string(), {s.id(), "no-such-meeting"}, true, json_mode(),
                                       core::clock::system());
  });
  EXPECT_EQ(body.out, "");
  EXPECT_EQ(body.err, "");
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().code, "no_such_session");
  EXPECT_TRUE(fs::is_directory(s.dir()));

  int exit = -1;
  auto reported = env.run([&] { exit = quorvel::cli::exit_of(json_mode(), *got); });
  EXPECT_EQ(exit, 2);
  EXPECT_EQ(reported.json()["error"], "no_such_session");
  EXPECT_EQ(std::count(reported.out.begin(), reported.out.end(), '\n'), 1);
}

}  // namespace delete_failure_value_test
