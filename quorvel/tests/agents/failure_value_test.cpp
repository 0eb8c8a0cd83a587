// The agents test body prints its answer but gives its failure back: the
// command line reports it once.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../library/library_fixture.hpp"
#include "../support/failure_value.hpp"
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
    failure_value::expect_printed_once(
        env, [&] { return quorvel::agents::try_here(c.id, c.model, std::nullopt, json_mode()); }, c.code, c.exit);
  }
}

}  // namespace agents_failure_value_test
