/*
 * Checks that instants are written as UTC text, that RFC 3339 text is read back into instants, and
 * that clock objects supply the current time. Expected instants are built from calendar fields by
 * a helper, so they do not depend on the parser being tested. The cases share no state and can run
 * in any order.
 */
#include "clock.hpp"

#include <gtest/gtest.h>

#include "support/fixed_clock.hpp"

using namespace std::chrono;
using core::clock::iso;
using core::clock::iso_millis;
using core::clock::parse_rfc3339;
using core::clock::Time;

namespace {

// The fields are not validated, so pass a real date. The last argument is a nanosecond count, not
// a decimal fraction: 5'000'000 means .005 s.
Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

using test_support::FixedClock;

}  // namespace

TEST(ClockTest, IsoTruncatesToWholeSeconds) {
  // The largest fraction below a full second: rounding would carry into 09:04:08.
  const Time t = at(2026, 3, 5, 9, 4, 7, 999'999'999);
  EXPECT_EQ(iso(t), "2026-03-05T09:04:07Z");
  EXPECT_EQ(iso_millis(t), "2026-03-05T09:04:07.999Z");
  EXPECT_EQ(iso(Time{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso_millis(at(2024, 2, 29, 23, 59, 59, 5'000'000)), "2024-02-29T23:59:59.005Z");
  // Before the epoch truncation still goes towards the earlier second.
  EXPECT_EQ(iso(Time{} - milliseconds{500}), "1969-12-31T23:59:59Z");
  // Half a second before the epoch floors to second -1, leaving 500 ms to count forward from
  // 23:59:59.
  EXPECT_EQ(iso_millis(Time{} - milliseconds{500}), "1969-12-31T23:59:59.500Z");
}

TEST(ClockTest, ParseReadsAnyOffsetAndFraction) {
  const Time base = at(2026, 3, 5, 9, 4, 7);
  // An offset is subtracted to reach UTC, across midnight if need be: 00:04:07.25+15:00 on the 6th
  // is 09:04:07.25 on the 5th. Fraction digits past the ninth are dropped, and second 60 reads as
  // 59.
  const std::pair<const char*, Time> cases[] = {
      {"2026-03-05T09:04:07Z", base},
      {"2026-03-05t09:04:07z", base},
      {"2026-03-05 09:04:07Z", base},
      {"2026-03-05T17:04:07+08:00", base},
      {"2026-03-05T03:34:07-05:30", base},
      {"2026-03-05T09:04:07-00:00", base},
      {"2026-03-05T09:04:07.5Z", base + milliseconds{500}},
      {"2026-03-05T09:04:07.123456789Z", base + nanoseconds{123456789}},
      {"2026-03-05T09:04:07.1234567891234Z", base + nanoseconds{123456789}},
      {"2026-03-06T00:04:07.25+15:00", base + milliseconds{250}},
      {"2016-12-31T23:59:60Z", at(2016, 12, 31, 23, 59, 59)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_rfc3339(text), want) << text;
}

TEST(ClockTest, ParseRefusesWhatIsNotRfc3339) {
  // Days are checked against month and year: 2025-02-29 fails here, while 2024-02-29 parses above.
  for (const char* text : {"", "2026-03-05", "2026-03-05T09:04:07", "2026-03-05T09:04Z", "2026-03-05T09:04:07.Z",
                           "2026-03-05T09:04:07ZZ", "2026-03-05T09:04:07+0800", "2026-03-05T09:04:07+08",
                           "2026-03-05T09:04:07+24:00", "2026-03-05T09:04:07+08:60", "2026-13-05T09:04:07Z",
                           "2026-00-05T09:04:07Z", "2026-02-30T09:04:07Z", "2025-02-29T09:04:07Z",
                           "2026-03-00T09:04:07Z", "2026-03-05T24:00:00Z", "2026-03-05T09:60:00Z",
                           "2026-03-05T09:04:61Z", "2026-03-05X09:04:07Z", "2026/03/05T09:04:07Z",
                           "+026-03-05T09:04:07Z", "2026-03-05T09:04:07Z ", " 2026-03-05T09:04:07Z",
                           "2026-03-05T09:04:07 Z",
                           // beyond what a nanosecond count holds
                           "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
    EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
  }
}

TEST(ClockTest, MillisTextReadsBackExactly) {
  // Whole milliseconds, since anything finer would be lost in the text and the first comparison
  // would fail.
  const Time t = at(2031, 7, 14, 1, 2, 3, 456'000'000);
  EXPECT_EQ(parse_rfc3339(iso_millis(t)), t);
  EXPECT_EQ(parse_rfc3339(iso(t)), floor<seconds>(t));
}

TEST(ClockTest, NowIsoDefaultsToIsoOfNow) {
  const FixedClock clock(at(2026, 3, 5, 9, 4, 7, 999'000'000));
  EXPECT_EQ(clock.now_iso(), "2026-03-05T09:04:07Z");
}

TEST(ClockTest, SystemClockReadsTheSystemTime) {
  // Two direct readings bracket the clock's own, cast to its nanosecond precision; setting the
  // system time back between them would break the order.
  auto before = time_point_cast<nanoseconds>(system_clock::now());
  auto now = core::clock::system().now();
  auto after = time_point_cast<nanoseconds>(system_clock::now());
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  EXPECT_EQ(&core::clock::system(), &core::clock::system());
  EXPECT_EQ(parse_rfc3339(core::clock::system().now_iso()).has_value(), true);
}
