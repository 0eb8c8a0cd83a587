// The `audio gc` body prints its answer but gives its failure back: the
// command line reports it once.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "../library/library_fixture.hpp"
#include "../support/failure_value.hpp"
#include "gc/run.hpp"

namespace gc_failure_value_test {

namespace fs = std::filesystem;
using library_test::Env;
using library_test::json_mode;

TEST(AudioGcFailureValue, ARefusalComesBackUnprintedAndAnAnswerIsPrintedByTheBodyAlone) {
  Env env;
  failure_value::expect_printed_once(
      env, [&] { return quorvel::gc::cmd_audio_gc((env.root() / "none").string(), false, json_mode()); },
      "library_missing", 2);

  const fs::path lib = env.library();
  failure_value::expect_answered_by_the_body(
      env, [&] { return quorvel::gc::cmd_audio_gc(lib.string(), false, json_mode()); },
      [](const capture::Printed& p) { EXPECT_EQ(p.json()["orphans"], 0); });
}

}  // namespace gc_failure_value_test
