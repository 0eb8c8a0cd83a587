// Schedule specs, lengths, the next start and --until deadlines, across
// daylight-saving changes.
#include "schedule/spec.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/startup.hpp"
#include "run/live.hpp"
#include "support/env.hpp"

namespace {

using namespace std::chrono;
using quorvel::schedule::Schedule;
using quorvel::schedule::SpecError;
using Kind = SpecError::Kind;
using core::contract::render::Zone;

// Checks how schedule text becomes days, length and time, when such a schedule next starts, and
// which moments a deadline text names. Parsing tests compare whole values or whole errors;
// next_after is driven through tables of NextCase by expect_next; the until_time tests switch TZ
// inside the process. Expected moments are written in UTC with utc() and at(), so each
// daylight-saving case shows its offset as the gap between the local reading in the schedule and
// the UTC result.
sys_seconds utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}
core::clock::Time at(sys_seconds t, milliseconds extra = {}) { return core::clock::Time(t + extra); }

TEST(ScheduleSpec, ReadsDaysLengthAndTime) {
  struct Case {
    const char* spec;
    std::vector<std::uint32_t> days;
    std::int64_t seconds;
    std::uint32_t hour, minute;
  };
  // Days count from 0 for Monday to 6 for Sunday and come out sorted without repeats:
  // "fri,mon,mon" gives {0, 4}. No days gives an empty list, and no length gives 3600 seconds;
  // "+90m" gives 90 * 60 = 5400. Names match in any case and in full or short form, and the
  // ideographic space U+3000 separates like a plain one.
  for (const Case& c : std::vector<Case>{
           {"09:30", {}, 3600, 9, 30},
           {"9:5", {}, 3600, 9, 5},
           {"mon,thu 09:30+90m", {0, 3}, 5400, 9, 30},
           {"Friday,MON 18:00+1h", {0, 4}, 3600, 18, 0},
           {"fri,mon,mon 07:00", {0, 4}, 3600, 7, 0},
           {"mon 9 : 30", {0}, 3600, 9, 30},
           {"09:30++5m", {}, 300, 9, 30},
           {"sun\u300023:59+45s", {6}, 45, 23, 59},
       }) {
    auto got = quorvel::schedule::parse(c.spec);
    ASSERT_TRUE(got) << c.spec;
    EXPECT_EQ(*got, (Schedule{c.days, c.seconds, c.hour, c.minute})) << c.spec;
  }
}

TEST(ScheduleSpec, RefusesWithTheFirstProblemInOrderDaysLengthTime) {
  struct Case {
    const char* spec;
    Kind kind;
    const char* text;
  };
  // The text in the error is the piece that failed. In "mon, thu 09:30" the space ends the day
  // list, leaving an empty day after the comma. A lone "mon" is taken as the time. "25:00+0m" is
  // wrong twice, and the length is the one reported.
  for (const Case& c : std::vector<Case>{
           {"   ", Kind::empty, ""},
           {"mon, thu 09:30", Kind::day, ""},
           {"mon,,thu 09:30", Kind::day, ""},
           {"09:30 mon", Kind::day, "09:30"},
           {"Lundi 09:30", Kind::day, "Lundi"},
           {"mon", Kind::time, "mon"},
           {"+30m", Kind::time, ""},
           {"mon 24:00", Kind::time, "24:00"},
           {"mon 12:60", Kind::time, "12:60"},
           {"09:30+0m", Kind::length, "0m"},
           {"09:30+-5m", Kind::length, "-5m"},
           {"09:30+90", Kind::length, "90"},
           {"09:30+1.5h", Kind::length, "1.5h"},
           {"09:30+90M", Kind::length, "90M"},
           {"25:00+0m", Kind::length, "0m"},
       }) {
    auto got = quorvel::schedule::parse(c.spec);
    ASSERT_FALSE(got) << c.spec;
    EXPECT_EQ(got.error(), (SpecError{c.kind, c.text})) << c.spec;
  }
}

TEST(ScheduleSpec, LengthsKeepTheirSignAndRefuseOverflow) {
  // Surrounding blanks are trimmed, but one between number and unit ("5 m") is refused. The sign
  // survives here, -2 * 3600 = -7200, while parse() turns a negative length down.
  EXPECT_EQ(quorvel::schedule::parse_length(" 45s "), 45);
  EXPECT_EQ(quorvel::schedule::parse_length("-2h"), -7200);
  // The last text ends in a two-byte UTF-8 letter where the unit belongs, so cutting off one byte
  // as the unit would split a character.
  for (const char* no : {"h", "5", "5 m", "99999999999999999h", "5\xc3\xa9"})
    EXPECT_FALSE(quorvel::schedule::parse_length(no)) << no;
}

// A schedule stores only lengths that its start, run with "+<seconds>s" at any
// planned time before 2162, takes as a deadline.
TEST(ScheduleSpec, StoresOnlyLengthsItsStartTakes) {
  // The limit lies from 876600 h, which is 3,155,760,000 s and accepted, up to but not including
  // 876601 h. The cases built from it test the exact second on both sides.
  const std::int64_t longest = quorvel::cli::longest_length_s;
  struct Case {
    std::string length;
    bool takes;
  };
  for (const Case& c : std::vector<Case>{
           {"90m", true},
           {std::to_string(longest) + "s", true},
           {"876600h", true},
           {std::to_string(longest + 1) + "s", false},
           {"876601h", false},
           {"2200000h", false},
       }) {
    const auto parsed = quorvel::schedule::parse("10:00+" + c.length);
    EXPECT_EQ(parsed.has_value(), c.takes) << c.length;
    if (!parsed) {
      EXPECT_EQ(parsed.error(), (SpecError{Kind::length, c.length})) << c.length;
      // The limit holds in both directions: a length too long forwards is refused with a minus
      // sign as well.
      EXPECT_FALSE(quorvel::schedule::parse_length("-" + c.length)) << c.length;
    }
    // The later start is the hard one: 876600 h is 36525 days, which from 2162-01-01 reaches
    // 2262-01-02. A length accepted by the parser must still give a deadline there.
    for (const sys_seconds planned : {utc(2026, 6, 1, 10, 0), utc(2162, 1, 1, 10, 0)}) {
      const auto read = quorvel::run::deadline("+" + c.length, at(planned));
      EXPECT_EQ(std::holds_alternative<core::clock::Time>(read), c.takes) << c.length;
      if (parsed) {
        // Repeats the deadline in the form a stored schedule uses, plain seconds, and expects
        // exactly planned time plus length. decltype(read) wraps the expected time in the variant
        // deadline() returns.
        EXPECT_EQ(quorvel::run::deadline("+" + std::to_string(parsed->seconds) + "s", at(planned)),
                  decltype(read)(at(planned) + seconds(parsed->seconds)))
            << c.length;
      }
    }
  }
}

// One question to next_after: the schedule, the moment asked from as whole seconds plus a
// fraction, and the expected start, where nullopt means it never comes.
struct NextCase {
  const char* what;
  Schedule schedule;
  sys_seconds now;
  milliseconds fraction;
  std::optional<sys_seconds> next;
};

void expect_next(const Zone& zone, const std::vector<NextCase>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(quorvel::schedule::next_after(c.schedule, at(c.now, c.fraction), zone), c.next) << c.what;
}

// The start must lie after the moment asked: 09:29:59.9 gives 09:30 the same day, 09:30:00.4 gives
// the next day. From Monday 10:00, Monday alone waits a week until June 8, while Monday and
// Thursday give June 4. Hour 24 is no reading of a clock, so the search must end with nullopt.
TEST(ScheduleNext, FindsTheNextDayAndSecond) {
  // 2026-06-01 is a Monday; UTC.
  expect_next(Zone{}, {
                          {"today, a breath before", {{}, 3600, 9, 30}, utc(2026, 6, 1, 9, 29, 59), 900ms, utc(2026, 6, 1, 9, 30)},
                          {"at the minute, a fraction in", {{}, 3600, 9, 30}, utc(2026, 6, 1, 9, 30), 400ms, utc(2026, 6, 2, 9, 30)},
                          {"monday only, asked monday after", {{0}, 3600, 9, 30}, utc(2026, 6, 1, 10, 0), {}, utc(2026, 6, 8, 9, 30)},
                          {"thursday of the week", {{0, 3}, 3600, 9, 30}, utc(2026, 6, 1, 10, 0), {}, utc(2026, 6, 4, 9, 30)},
                          {"hour 24", {{}, 3600, 24, 0}, utc(2026, 6, 1, 10, 0), {}, std::nullopt},
                      });
}

TEST(ScheduleNext, SkipsASkippedReadingAndTakesTheFirstOfARepeatedOne) {
  // Asked at 00:00 UTC on March 29 (01:00 local), 02:30 doesn't exist that day, so the answer is
  // March 30, 02:30 CEST or 00:30 UTC. In October the first 02:30 is 00:30 UTC; asked at 00:45
  // UTC, the second one at 01:30 UTC is passed over, and the next is October 26 at 01:30 UTC.
  const Zone berlin = *Zone::named("Europe/Berlin");
  // 2026-03-29 02:00 CET jumps to 03:00 CEST; 2026-10-25 03:00 CEST falls back to 02:00 CET.
  expect_next(berlin, {
                          {"skipped 02:30", {{}, 3600, 2, 30}, utc(2026, 3, 29, 0, 0), {}, utc(2026, 3, 30, 0, 30)},
                          {"after the jump", {{}, 3600, 9, 0}, utc(2026, 3, 29, 0, 0), {}, utc(2026, 3, 29, 7, 0)},
                          {"repeated 02:30", {{}, 3600, 2, 30}, utc(2026, 10, 24, 22, 30), {}, utc(2026, 10, 25, 0, 30)},
                          {"between the two", {{}, 3600, 2, 30}, utc(2026, 10, 25, 0, 45), {}, utc(2026, 10, 26, 1, 30)},
                      });
  // No daylight saving: the same readings exist once each.
  const Zone shanghai = *Zone::named("Asia/Shanghai");
  // Shanghai is UTC+8. October 24, 22:30 UTC is already Sunday 06:30 there, past 02:30, so the
  // next Sunday counts: November 1, 02:30 local, which is October 31, 18:30 UTC.
  expect_next(shanghai, {
                            {"02:30 in march", {{}, 3600, 2, 30}, utc(2026, 3, 28, 17, 0), {}, utc(2026, 3, 28, 18, 30)},
                            {"sunday in october", {{6}, 3600, 2, 30}, utc(2026, 10, 24, 22, 30), {}, utc(2026, 10, 31, 18, 30)},
                        });
}

TEST(ScheduleNext, TheProcessZoneFollowsTz) {
  test_support::Env env;
  env.set("TZ", "Europe/Berlin");
  // Repeats two of the Berlin cases with the zone taken from the environment instead of by name;
  // both routes must agree.
  expect_next(Zone::of_process(), {{"skipped 02:30", {{}, 3600, 2, 30}, utc(2026, 3, 29, 0, 0), {}, utc(2026, 3, 30, 0, 30)},
                                   {"repeated 02:30", {{}, 3600, 2, 30}, utc(2026, 10, 24, 22, 30), {}, utc(2026, 10, 25, 0, 30)}});
}

TEST(ScheduleUntil, LocalTimesNameOnlyReadingsTheClockShowsOnce) {
  test_support::Env env;
  const auto now = at(utc(2026, 3, 1, 12, 0));
  using quorvel::cli::until_time;
  env.set("TZ", "Europe/Berlin");
  // The offset is that of the date named, not of `now`: March 4 is UTC+1, giving 16:30, and July 4
  // is UTC+2, giving 15:30.
  EXPECT_EQ(until_time("2026-03-04 17:30", now), at(utc(2026, 3, 4, 16, 30)));
  EXPECT_EQ(until_time("2026-07-04T17:30", now), at(utc(2026, 7, 4, 15, 30)));
  // A reading that is skipped or repeated names no single moment, so it is refused. Schedules
  // differ here: they move on to the next day or take the first of the two.
  EXPECT_EQ(until_time("2026-03-29 02:30", now), std::nullopt) << "skipped";
  EXPECT_EQ(until_time("2026-10-25 02:30", now), std::nullopt) << "repeated";
  EXPECT_EQ(until_time("+90m", now), now + seconds(5400));
  EXPECT_EQ(until_time("-10s", now), now - seconds(10));
  // A time without a date is refused, as is a length too large to compute.
  EXPECT_EQ(until_time("17:30", now), std::nullopt);
  EXPECT_EQ(until_time("+99999999999999999h", now), std::nullopt);
  env.set("TZ", "Asia/Shanghai");
  // The same two texts as above now give times, since Shanghai shows each reading once. It also
  // shows that a change of TZ takes effect within the running process.
  EXPECT_EQ(until_time("2026-03-29 02:30", now), at(utc(2026, 3, 28, 18, 30)));
  EXPECT_EQ(until_time("2026-10-25 02:30", now), at(utc(2026, 10, 24, 18, 30)));
}

}  // namespace
