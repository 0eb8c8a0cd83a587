#pragma once
// A body that gives its failure as a value prints nothing of it; its caller
// prints it once, through `exit_of`.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../library/library_fixture.hpp"
#include "report/output.hpp"

namespace failure_value {

inline void expect_printed_once(library_test::Env& env, const std::function<quorvel::cli::Ended()>& body,
                                const std::string& code, int exit) {
  std::optional<quorvel::cli::Ended> got;
  auto ran = env.run([&] { got = body(); });
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "");
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().code, code);
  int exit_code = -1;
  auto reported = env.run([&] { exit_code = quorvel::cli::exit_of(library_test::json_mode(), *got); });
  EXPECT_EQ(exit_code, exit);
  EXPECT_EQ(reported.json()["error"], code);
  EXPECT_EQ(std::count(reported.out.begin(), reported.out.end(), '\n'), 1);
}

// One row of a table of refusals: a body and the failure it must give back.
struct Refusal {
  std::string name;
  std::function<quorvel::cli::Ended()> body;
  std::string code;
  int exit;
};

inline void expect_each_printed_once(library_test::Env& env, const std::vector<Refusal>& refusals) {
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    expect_printed_once(env, r.body, r.code, r.exit);
  }
}

// An answer the body printed; its caller adds nothing.
inline void expect_answered_by_the_body(library_test::Env& env, const std::function<quorvel::cli::Ended()>& body,
                                        const std::function<void(const capture::Printed&)>& check) {
  std::optional<quorvel::cli::Ended> got;
  auto ran = env.run([&] { got = body(); });
  ASSERT_TRUE(got && *got) << ran.out << ran.err;
  EXPECT_EQ(**got, 0);
  check(ran);
  auto reported = env.run([&] { EXPECT_EQ(quorvel::cli::exit_of(library_test::json_mode(), *got), 0); });
  EXPECT_EQ(reported.out, "");
  EXPECT_EQ(reported.err, "");
}

}  // namespace failure_value
