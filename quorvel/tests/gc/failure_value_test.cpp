// The `audio gc` body prints its answer but gives its failure back: the
// command line reports it once.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "../library/library_fixture.hpp"
#include "gc/run.hpp"

namespace gc_failure_value_test {

namespace fs = std::filesystem;
using library_test::Env;
using library_test::json_mode;

TEST(AudioGcFailureValue, ARefusalComesBackUnprintedAndAnAnswerIsPrintedByTheBodyAlone) {
  Env env;
  std::optional<quorvel::cli::Ended> got;
  auto body = env.run([&] { got = quorvel::gc::cmd_audio_gc((env.root() / "none").string(), false, json_mode()); });
  EXPECT_EQ(body.out, "");
  EXPECT_EQ(body.err, "");
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().code, "library_missing");

  int exit = -1;
  auto reported = env.run([&] { exit = quorvel::cli::exit_of(json_mode(), *got); });
  EXPECT_EQ(exit, 2);
  EXPECT_EQ(reported.json()["error"], "library_missing");
  EXPECT_EQ(std::count(reported.out.begin(), reported.out.end(), '\n'), 1);

  const fs::path lib = env.library();
  auto answered = env.run([&] { got = quorvel::gc::cmd_audio_gc(lib.string(), false, json_mode()); });
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 0);
  EXPECT_EQ(answered.json()["orphans"], 0);
  auto after = env.run([&] { EXPECT_EQ(quorvel::cli::exit_of(json_mode(), *got), 0); });
  EXPECT_EQ(after.out, "");
}

}  // namespace gc_failure_value_test
