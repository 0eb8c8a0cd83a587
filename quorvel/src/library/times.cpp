/*
 * Turns typed lengths, dates and deadlines into seconds and instants, refusing what does not read
 * instead of guessing. Fixed-width dates and minutes are checked by position first and converted
 * afterwards. `until_reads` decides whether a deadline is acceptable, and `until_time` asks it
 * before computing the same deadline, so the two agree for the same text and `now`.
 */
#include "library/times.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "contract/render/zone.hpp"
#include "contract/session/queries.hpp"

namespace quorvel::cli {

namespace {

using core::contract::session::trim_white_space;

// The bounds check comes first, so a text that is too short gives false and is not read past its
// end.
bool digits(std::string_view text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                     text.begin() + static_cast<std::ptrdiff_t>(from + count),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Callers must have passed the same range through `digits`; nothing is checked here, and at most
// four digits are asked for, which fits an int.
int number_at(std::string_view text, std::size_t from, std::size_t count) {
  int n = 0;
  for (std::size_t i = from; i < from + count; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

}  // namespace

// "%Y-%m-%d": a real calendar date.
bool is_calendar_date(std::string_view text) {
  // The length test has to stay first, because the fixed indexes after it rely on ten characters
  // being there.
  if (text.size() != 10 || !digits(text, 0, 4) || text[4] != '-' || !digits(text, 5, 2) || text[7] != '-' ||
      !digits(text, 8, 2))
    return false;
  const std::chrono::year_month_day ymd{std::chrono::year{number_at(text, 0, 4)},
                                        std::chrono::month{static_cast<unsigned>(number_at(text, 5, 2))},
                                        std::chrono::day{static_cast<unsigned>(number_at(text, 8, 2))}};
  // Catches what the digit pattern lets through: 2024-02-29 passes, 2023-02-29 and 2024-13-01 do
  // not.
  return ymd.ok();
}

namespace {

// "%Y-%m-%d %H:%M" or "%Y-%m-%dT%H:%M".
bool is_local_minute(std::string_view text) {
  if (text.size() != 16 || !is_calendar_date(text.substr(0, 10))) return false;
  if (text[10] != ' ' && text[10] != 'T') return false;
  if (!digits(text, 11, 2) || text[13] != ':' || !digits(text, 14, 2)) return false;
  // Hours run from 00 to 23 and minutes from 00 to 59, so 24:00 is refused.
  return number_at(text, 11, 2) < 24 && number_at(text, 14, 2) < 60;
}

// The instant of a local minute in the process's zone: only a reading the
// clock shows exactly once names one (not a skipped or a repeated one).
std::optional<core::clock::Time> local_minute(std::string_view text) {
  if (!is_local_minute(text)) return std::nullopt;
  const std::chrono::sys_days day{std::chrono::year{number_at(text, 0, 4)} /
                                  std::chrono::month{static_cast<unsigned>(number_at(text, 5, 2))} /
                                  std::chrono::day{static_cast<unsigned>(number_at(text, 8, 2))}};
  // Not an instant yet: the wall clock reading is only carried in this type until the zone maps
  // it.
  const std::chrono::sys_seconds wall =
      day + std::chrono::hours(number_at(text, 11, 2)) + std::chrono::minutes(number_at(text, 14, 2));
  const auto found = core::contract::render::Zone::of_process().instants_of(wall);
  // A minute skipped when clocks go forward has no instant and one repeated when they go back has
  // two; both are refused.
  if (found.size() != 1) return std::nullopt;
  return core::clock::Time(std::chrono::duration_cast<std::chrono::nanoseconds>(found.front().time_since_epoch()));
}

}  // namespace

// A length such as "90m", "-2h" or "+45s" in seconds; the sign is kept.
std::optional<std::int64_t> length_seconds(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    default: return std::nullopt;
  }
  std::string_view number = text.substr(0, text.size() - 1);
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  // A sign with only a unit, such as "+m", ends here.
  if (number.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before each step, so that ten times the magnitude plus a digit of at most 9 still
    // fits 64 bits.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The negative side reaches one further, to 2^63, which is why the sign is applied through
  // unsigned arithmetic below.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  const std::int64_t value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  std::int64_t seconds = 0;
  // "-2h" arrives as -2 and 3600 and gives -7200; a product beyond 64 bits is refused before the
  // length limit is looked at.
  if (__builtin_mul_overflow(value, unit, &seconds)) return std::nullopt;
  if (seconds > longest_length_s || seconds < -longest_length_s) return std::nullopt;
  return seconds;
}

bool until_reads(std::string_view text, core::clock::Time now) {
  text = trim_white_space(text);
  if (text.starts_with("+") || text.starts_with("-")) {
    auto seconds = length_seconds(text.substr(1));
    if (!seconds) return false;
    // The deadline must still be a representable time.
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // `length_seconds` bounds its result both ways, so negating it cannot overflow.
    const std::int64_t span = text.front() == '-' ? -*seconds : *seconds;
    std::int64_t at = 0;
    if (__builtin_add_overflow(now_s, span, &at)) return false;
    // 9223372036 seconds, the most whole seconds whose nanoseconds fit a signed 64-bit count.
    constexpr std::int64_t max_s = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    return at <= max_s && at >= -max_s;
  }
  if (core::clock::parse_rfc3339(text)) return true;
  return local_minute(text).has_value();
}

// The check up front is what allows `seconds` to be dereferenced below without a test, and keeps
// the sum with `now` within the clock's range. Anything added to one function's accepted forms
// must be added to the other.
std::optional<core::clock::Time> until_time(std::string_view text, core::clock::Time now) {
  if (!until_reads(text, now)) return std::nullopt;
  text = trim_white_space(text);
  if (text.starts_with("+") || text.starts_with("-")) {
    const auto seconds = length_seconds(text.substr(1));
    const std::int64_t span = text.front() == '-' ? -*seconds : *seconds;
    return now + std::chrono::seconds(span);
  }
  if (auto at = core::clock::parse_rfc3339(text)) return at;
  return local_minute(text);
}

}  // namespace quorvel::cli
