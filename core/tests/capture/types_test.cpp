/*
 * Checks the capture module's small value types and its deadline helper, on plain values alone.
 * The parsing, error and ordering tests call one function or object and compare what comes back.
 * The deadline tests run real jobs against a real clock: one finishes in time, one is held past
 * its limit and one throws. The held job returns a counted object, so its test can tell on which
 * thread the late result was destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "capture/deadline.hpp"
#include "capture/error.hpp"
#include "capture/types.hpp"
#include "support/poll.hpp"

using namespace core::capture;
using namespace std::chrono_literals;

TEST(CaptureStanding, ParsesTheFourWordsTrimmedAndNothingElse) {
  EXPECT_EQ(parse_standing(" granted\n"), Standing::granted);
  // U+3000 is the ideographic space, so trimming has to know more than ASCII blanks.
  EXPECT_EQ(parse_standing("\u3000cannot_check"), Standing::cannot_check);
  EXPECT_EQ(parse_standing("not_asked"), Standing::not_asked);
  EXPECT_EQ(parse_standing("denied"), Standing::denied);
  EXPECT_EQ(parse_standing("Granted"), std::nullopt);
  EXPECT_EQ(parse_standing(""), std::nullopt);
  // Ties word() and parse_standing together, so a spelling changed in just one of them fails here.
  for (auto s : {Standing::granted, Standing::denied, Standing::not_asked, Standing::cannot_check})
    EXPECT_EQ(parse_standing(word(s)), s);
}

TEST(CaptureError, TextsAndCauses) {
  struct Case {
    CaptureError error;
    std::string text;
    std::string chain;
    bool has_status;
  };
  // Only the connect case passes an OS status, 6, and so it alone expects an os_status field;
  // output_device leaves it out.
  const Case cases[] = {
      {CaptureError::denied(Which::system), "the system permission was refused", "capture.denied", false},
      {CaptureError::no_answer(Which::mic), "nobody answered the mic permission prompt", "capture.no_answer", false},
      {CaptureError::refused(step::connect, "cannot reach the sound server: Connection refused", 6),
       "cannot reach the sound server: Connection refused", "capture.os_refused.connect", true},
      {CaptureError::refused(step::output_device, "the sound server has no default output"),
       "the sound server has no default output", "capture.os_refused.output_device", false},
      {CaptureError(CaptureError::Unsupported{}), "this platform cannot record from a device yet",
       "capture.unsupported", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    const auto cause = c.error.cause();
    EXPECT_EQ(cause.chain(), c.chain);
    bool status = false;
    for (const auto& [key, value] : cause.own_fields()) status = status || key == "os_status";
    EXPECT_EQ(status, c.has_status) << c.chain;
  }
}

TEST(CaptureError, TheTrackIsFilledInOnlyWhenMissing) {
  auto err = CaptureError::refused(step::no_input, "no microphone");
  EXPECT_EQ(err.track(), std::nullopt);
  err.on_track(Which::mic);
  EXPECT_EQ(err.track(), Which::mic);
  err.on_track(Which::system);
  EXPECT_EQ(err.track(), Which::mic);
}

TEST(Polled, AHeardTrackKeepsOneEntryAndMovesToTheEnd) {
  Polled p;
  const Instant t0{}, t1 = t0 + 1s, t2 = t0 + 2s;
  p.hear(Which::mic, t0);
  p.hear(Which::system, t1);
  p.hear(Which::mic, t2);
  ASSERT_EQ(p.heard.size(), 2u);
  EXPECT_EQ(p.heard[0], std::make_pair(Which::system, t1));
  EXPECT_EQ(p.heard[1], std::make_pair(Which::mic, t2));
}

namespace {
// Counts how many are alive and on which thread the last one died.
struct Tracked {
  static inline std::atomic<int> alive{0};
  static inline std::atomic<std::thread::id> died_on{};
  Tracked() { ++alive; }
  // A moved-from object still runs its destructor, so a move has to count up too or alive would
  // fall below zero.
  Tracked(Tracked&&) noexcept { ++alive; }
  ~Tracked() {
    // Counted down before died_on is stored, so a thread that sees died_on set also sees the final
    // count.
    --alive;
    died_on = std::this_thread::get_id();
  }
};
}  // namespace

TEST(WithDeadline, GivesTheValueInTime) {
  auto got = with_deadline(1s, [] { return 42; });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 42);
}

TEST(WithDeadline, ExpiresAtTheLimitAndTheLateValueIsDroppedByItsOwnThread) {
  std::atomic<bool> release{false};
  const auto start = std::chrono::steady_clock::now();
  auto got = with_deadline(50ms, [&release] {
    while (!release) std::this_thread::sleep_for(1ms);
    return std::make_unique<Tracked>();
  });
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Unanswered::expired);
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 30s);  // the job never ends until released
  release = true;
  // The job ends on its own thread after release, so the test polls until a destructor has left a
  // thread id there; a default id means nothing has died yet.
  test_support::wait_for([] { return Tracked::died_on.load() != std::thread::id{}; }, 30s, 1ms);
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_NE(Tracked::died_on.load(), std::this_thread::get_id());
  EXPECT_NE(Tracked::died_on.load(), std::thread::id{});
}

TEST(WithDeadline, AJobThatFailsPartWayEndsWithoutAnAnswer) {
  // A body that only throws would deduce void, so the int result is spelled out.
  auto got = with_deadline(1s, []() -> int { throw std::runtime_error("gone"); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Unanswered::no_answer);
}
