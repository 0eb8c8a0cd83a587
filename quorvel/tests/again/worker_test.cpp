// The retranscribe command's worker loop, its look for a meeting being
// recorded, and its report of a meeting whose files do not read.
#include "again/command.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "../lifecycle/meeting_fixture.hpp"
#include "again/recording.hpp"

namespace {

namespace fs = std::filesystem;
namespace again = quorvel::again;
using quorvel::cli::OutputContext;
using quorvel::cli::Progress;
using namespace std::chrono_literals;

// Counts how often the job's progress text was asked for while it ran
// `takes`, or longer on a busy machine (`took`).
int drawn(const OutputContext& ctx, bool terminal, Progress::Instant start, std::chrono::milliseconds takes,
          std::chrono::steady_clock::duration* took = nullptr) {
  Progress progress(ctx, terminal, start);
  int asked = 0;
  const auto began = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  const auto result = again::run_with_progress(
      [&] {
        std::this_thread::sleep_for(takes);
        return again::Transcribed{again::outcome::Done{}};
      },
      progress, [&] { return "Working " + std::to_string(++asked); });
  (void)::testing::internal::GetCapturedStderr();
  if (took) *took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(std::holds_alternative<again::outcome::Done>(result));
  return asked;
}

TEST(RunWithProgress, DrawsOnlyWhenThePrinterIsDue) {
  const auto now = Progress::Clock::now();
  OutputContext quiet;
  quiet.quiet = true;
  EXPECT_EQ(drawn(quiet, true, now, 400ms), 0);  // waited for all the same
  OutputContext plain;
  // Off a terminal: nothing before 2 s, then at most one line every 10 s.
  EXPECT_EQ(drawn(plain, false, now, 400ms), 0);
  EXPECT_EQ(drawn(plain, false, now - 1900ms, 600ms), 1);
  // On a terminal: at once, then every half second of the time it really took.
  std::chrono::steady_clock::duration took{};
  const int on_terminal = drawn(plain, true, Progress::Clock::now(), 1200ms, &took);
  EXPECT_GE(on_terminal, 2);
  EXPECT_LE(on_terminal, 2 + static_cast<int>(took / 500ms));
}

TEST(RunWithProgress, AJobThatThrowsEndsFailed) {
  OutputContext quiet;
  quiet.quiet = true;
  Progress progress(quiet);
  const auto result = again::run_with_progress([]() -> again::Transcribed { throw std::runtime_error("boom"); },
                                               progress, [] { return std::string(); });
  const auto* failed = std::get_if<again::outcome::Failed>(&result);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason, "failed");
}

class Worker : public meeting_fixture::Library {};

TEST_F(Worker, NoMeetingRecordsWhenNoRecorderIsAlive) {
  fs::create_directories(lib / "not-a-meeting");
  meeting("gone", state(meeting_fixture::RunState::recording, test_support::dead_pid()));
  meeting("done", state(meeting_fixture::RunState::done));
  EXPECT_FALSE(again::recording_meeting(lib));
  EXPECT_FALSE(again::recording_meeting(lib / "missing"));
}

TEST_F(Worker, AMeetingWhoseStateDoesNotReadGetsNoReport) {
  auto m = meeting("done", state(meeting_fixture::RunState::done));
  EXPECT_FALSE(again::report_lines({}, lib, m, {}, core::clock::system()).empty());
  test_support::spill(m.state_path(), "{not json");
  EXPECT_TRUE(again::report_lines({}, lib, m, {}, core::clock::system()).empty());
}

}  // namespace
