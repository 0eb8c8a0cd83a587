// The start bodies give a refusal back unprinted: the command line reports it
// once, and a scheduled start writes it down as missed before that.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../support/failure_value.hpp"
#include "clock.hpp"
#include "lifecycle/start.hpp"
#include "lifecycle/start_scheduled.hpp"
#include "missed/record.hpp"

namespace start_failure_value_test {

namespace {

namespace fs = std::filesystem;
using library_test::Env;
using library_test::json_mode;
using quorvel::cli::Ended;
using quorvel::cli::commands::StartArgs;

}  // namespace

// Every refusal here comes before the start lock, so no signal handler is
// installed in the test's own process.
TEST(StartFailureValue, ARefusalComesBackUnprintedAndItsCallerPrintsItOnce) {
  struct Case {
    std::string name;
    bool library;
    StartArgs args;
    std::string code;
  };
  const std::vector<Case> cases{
      {"no library", false, {}, "library_missing"},
      {"too many people", true, {.participants = "51"}, "bad_participants"},
      {"a file as the source", true, {.source = "file:talk.wav"}, "source_not_available"},
      {"a deadline passed", true, {.until = "-5m"}, "bad_until"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    const fs::path lib = c.library ? env.library() : env.root() / "none";
    failure_value::expect_printed_once(
        env, [&] { return quorvel::lifecycle::cmd_start(lib.string(), c.args, json_mode(), core::clock::system()); },
        c.code, 2);
    EXPECT_TRUE(quorvel::missed::read_missed(env.app()).empty());
  }
}

TEST(StartFailureValue, AScheduledStartKeepsItsRefusalAsMissedAndLeavesThePrintingToItsCaller) {
  Env env;
  const StartArgs args{.title = "Weekly", .until = "+60s", .schedule = 9};
  failure_value::expect_printed_once(
      env,
      [&] {
        return quorvel::lifecycle::start_scheduled((env.root() / "none").string(), args, json_mode(),
                                                   core::clock::system());
      },
      "library_missing", 2);
  const auto missed = quorvel::missed::read_missed(env.app());
  ASSERT_EQ(missed.size(), 1u);
  EXPECT_EQ(missed[0].id, 9u);
  EXPECT_EQ(missed[0].title, std::optional<std::string>("Weekly"));
  EXPECT_EQ(missed[0].error, "library_missing");
}

}  // namespace start_failure_value_test
