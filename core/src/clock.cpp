/*
 * Formats and parses UTC times and supplies the system clock. `iso` and `iso_millis` share
 * `stamp`, while `parse_rfc3339` checks the fixed positions first, then the fraction and offset,
 * and converts to UTC last.
 */
#include "clock.hpp"

#include <cctype>
#include <fmt/format.h>

namespace core::clock {

using namespace std::chrono;

namespace {

std::string stamp(Time t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<seconds>(t - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

}  // namespace

std::string iso(Time t) { return stamp(t) + "Z"; }

std::string iso_millis(Time t) {
  // Both round down, so the remainder is never negative: 1.5 s before 1970 gives 500 ms on top of
  // 23:59:58.
  auto ms = floor<milliseconds>(t) - floor<seconds>(t);
  return fmt::format("{}.{:03}Z", stamp(t), ms.count());
}

namespace {

// Needs exactly `n` digits, and writes `out` only on success.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<Time> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM); "t", "z" and a space for "T" are allowed by RFC 3339.
  int y, mo, d, h, mi, se;
  // The length test covers every fixed index below; the shortest valid text, ending in "Z", has 20
  // characters.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  std::size_t i = 19;
  nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    long long ns = 0;
    int places = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Digits past the ninth are read but dropped. Shorter fractions are filled up below, so ".5"
      // becomes 500000000 ns.
      if (places < 9) {
        ns = ns * 10 + (s[i] - '0');
        ++places;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    while (places < 9) {
      ns *= 10;
      ++places;
    }
    frac = nanoseconds{ns};
  }
  if (i >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = hours{oh} + minutes{om};
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the offset makes the text invalid.
  if (i != s.size()) return std::nullopt;
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // A nanosecond count reaches from 1677 to 2262; beyond that a time cannot be held.
  if (y < 1678 || y > 2261) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Refuses days the month lacks, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  // A leap second reads as the last second of its minute.
  if (se == 60) se = 59;
  Time t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + frac;
  // Local time minus offset is UTC: 12:00+02:00 becomes 10:00Z. The year limits leave room for
  // this shift of under a day.
  return t - offset;
}

Time SystemClock::now() const {
  auto t = time_point_cast<nanoseconds>(system_clock::now());
  // A system clock set before 1970 reads as the epoch.
  if (t.time_since_epoch().count() < 0) return Time{};
  return t;
}

const Clock& system() {
  static const SystemClock clock;
  return clock;
}

}  // namespace core::clock
