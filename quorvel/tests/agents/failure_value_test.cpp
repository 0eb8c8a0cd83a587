// The agents test body prints its answer but gives its failure back: the
// command line reports it once.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../library/library_fixture.hpp"
#include "agents/command.hpp"

namespace agents_failure_value_test {

using library_test::Env;
using library_test::json_mode;

TEST(AgentsFailureValue, ARefusalComesBackUnprintedAndItsCallerPrintsItOnce) {
  struct Case {
    std::string id;
    std::optional<std::string> model;
    std::string code;
    int exit;
  };
  const std::vector<Case> cases{
      {"nope", std::nullopt, "no_such_agent", 2},
      {"kiro", "x", "unsupported_choice", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Env env;
    std::optional<quorvel::cli::Ended> got;
    auto body = env.run([&] { got = quorvel::agents::try_here(c.id, c.model, std::nullopt, json_mode()); });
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

}  // namespace agents_failure_value_test
