// The diagnose and feedback bodies print their answers but give their failure
// back: the command line reports it once.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../library/library_fixture.hpp"
#include "clock.hpp"
#include "diagnose/command.hpp"
#include "diagnose/saving.hpp"
#include "feedback/command.hpp"

namespace diagnose_failure_value_test {

namespace fs = std::filesystem;
using library_test::Env;
using library_test::json_mode;

void printed_once(Env& env, const quorvel::cli::Ended& got, const std::string& code, int exit_code) {
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, code);
  int exit = -1;
  auto reported = env.run([&] { exit = quorvel::cli::exit_of(json_mode(), got); });
  EXPECT_EQ(exit, exit_code);
  EXPECT_EQ(reported.json()["error"], code);
  EXPECT_EQ(std::count(reported.out.begin(), reported.out.end(), '\n'), 1);
}

TEST(DiagnoseFailureValue, APackageThatCannotBeSavedComesBackUnprinted) {
  Env env;
  const fs::path lib = env.library();
  test_support::spill(quorvel::diagnose::diagnostics_dir(env.app()), "");  // a file where the folder goes
  std::optional<quorvel::cli::Ended> got;
  auto body = env.run([&] {
    got = quorvel::diagnose::cmd_diagnose(lib.string(), true, json_mode(), core::clock::system(), {});
  });
  EXPECT_EQ(body.out, "");
  EXPECT_EQ(body.err, "");
  ASSERT_TRUE(got);
  printed_once(env, *got, "cannot_write", 1);
}

TEST(FeedbackFailureValue, ARefusedMessageComesBackUnprinted) {
  struct Case {
    std::string message;
    std::optional<std::string> contact;
  };
  for (const auto& c : std::vector<Case>{{" \n ", std::nullopt}, {"it froze", std::string(201, 'a')}}) {
    Env env;
    const fs::path lib = env.library();
    std::optional<quorvel::cli::Ended> got;
    auto body = env.run([&] {
      got = quorvel::feedback::cmd_feedback(lib.string(), {c.message, c.contact, true, false}, json_mode(),
                                            core::clock::system(), {});
    });
    EXPECT_EQ(body.out, "");
    EXPECT_EQ(body.err, "");
    ASSERT_TRUE(got);
    printed_once(env, *got, "bad_message", 2);
  }
}

}  // namespace diagnose_failure_value_test
