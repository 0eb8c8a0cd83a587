// The recorder's body gives its failure back, already in its run log and the
// meeting: the program reports it once.
#include <gtest/gtest.h>

#include <string>

#include "../library/library_fixture.hpp"
#include "../support/failure_value.hpp"
#include "clock.hpp"
#include "recorder_fixture.hpp"
#include "run/session.hpp"

namespace recorder_failure_value_test {

namespace {

namespace fs = std::filesystem;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

TEST(RecorderFailureValue, ARecorderWithoutAMeetingGivesItsFailureBackUnprinted) {
  library_test::Env env;
  const fs::path nowhere = env.work() / "not-a-meeting";
  failure_value::expect_printed_once(
      env,
      [&] {
        return quorvel::run::run_session(nowhere.string(), "both", false, false, std::nullopt,
                                         library_test::json_mode(), core::clock::system());
      },
      "package_corrupt", 7);
}

// A recorder prints nothing: its failure goes into its run log and the meeting, once.
TEST(RecorderFailureValue, ARecorderRefusalIsLoggedOnceAndKeptInTheMeeting) {
  recorder_test::Recorder r;
  r.start("", {"--source", "MIC"});
  EXPECT_EQ(r.wait_exit(), 2);
  EXPECT_EQ(count_of(r.log_text(), " failed "), 1U) << r.log_text();
  EXPECT_EQ(count_of(r.log_text(), "error=source_not_available"), 1U) << r.log_text();
  EXPECT_EQ(r.output(), "");
  const auto state = r.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->error_code, "source_not_available");
  EXPECT_EQ(state->error.value_or("").rfind("--source takes one of: mic, system, both.", 0), 0U);
}

}  // namespace recorder_failure_value_test
