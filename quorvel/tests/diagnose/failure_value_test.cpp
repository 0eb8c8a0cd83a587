// The diagnose and feedback bodies print their answers but give their failure
// back: the command line reports it once.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../library/library_fixture.hpp"
#include "../support/failure_value.hpp"
#include "clock.hpp"
#include "diagnose/command.hpp"
#include "diagnose/saving.hpp"
#include "feedback/command.hpp"

namespace diagnose_failure_value_test {

namespace fs = std::filesystem;
using library_test::Env;
using library_test::json_mode;

// The obstacle is a plain file, spilled at the very path where the diagnostics folder would go, so
// the zip has no folder to land in. It must be in place before the command runs. The call sits in
// a lambda so that the helper decides when it runs and can watch what is printed.
TEST(DiagnoseFailureValue, APackageThatCannotBeSavedComesBackUnprinted) {
  Env env;
  const fs::path lib = env.library();
  test_support::spill(quorvel::diagnose::diagnostics_dir(env.app()), "");  // a file where the folder goes
  failure_value::expect_printed_once(
      env, [&] { return quorvel::diagnose::cmd_diagnose(lib.string(), true, json_mode(), core::clock::system(), {}); },
      "cannot_write", 1);
}

TEST(FeedbackFailureValue, ARefusedMessageComesBackUnprinted) {
  struct Case {
    std::string message;
    std::optional<std::string> contact;
  };
  // Each case has one reason for refusal: a message of nothing but whitespace, then good text with
  // a contact of 201 characters. A fresh Env per case keeps the first from affecting the second.
  for (const auto& c : std::vector<Case>{{" \n ", std::nullopt}, {"it froze", std::string(201, 'a')}}) {
    Env env;
    const fs::path lib = env.library();
    failure_value::expect_printed_once(
        env,
        [&] {
          return quorvel::feedback::cmd_feedback(lib.string(), {c.message, c.contact, true, false}, json_mode(),
                                                 core::clock::system(), {});
        },
        "bad_message", 2);
  }
}

}  // namespace diagnose_failure_value_test
