#include "strings/duration.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "strings/table.hpp"

namespace quorvel::strings {

namespace say = table::say;

namespace {

std::string minutes_part(Lang lang, std::uint64_t m) {
  return m == 1 ? say::dur_minutes_part_one(lang, 1) : say::dur_minutes_part(lang, m);
}

std::string seconds_of(Lang lang, std::uint64_t s) {
  return s == 1 ? say::dur_seconds_one(lang, 1) : say::dur_seconds(lang, s);
}

// Whole seconds, halves away from zero; negative lengths are 0, and lengths
// beyond the counter's range stop at its largest value.
std::uint64_t whole_seconds(double seconds) {
  const double r = std::round(seconds);
  if (!(r > 0)) return 0;
  constexpr double limit = 18446744073709551616.0;  // 2^64
  if (r >= limit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

}  // namespace

std::string duration(Lang lang, double seconds) {
  if (!std::isfinite(seconds)) return say::dur_seconds(lang, 0);
  const std::uint64_t s = whole_seconds(seconds);
  if (s < 60) return seconds_of(lang, s);
  if (s < 3600) {
    const std::uint64_t m = s / 60;
    const std::uint64_t r = s % 60;
    if (r == 0) return m == 1 ? say::dur_minutes_one(lang, 1) : say::dur_minutes(lang, m);
    return say::dur_parts(lang, minutes_part(lang, m), seconds_of(lang, r));
  }
  // No unit above hours; the seconds of an hour and more are dropped.
  const std::uint64_t h = s / 3600;
  const std::uint64_t m = s % 3600 / 60;
  std::string hours = h == 1 ? say::dur_hours_one(lang, 1) : say::dur_hours(lang, h);
  if (m == 0) return hours;
  return say::dur_parts(lang, hours, minutes_part(lang, m));
}

}  // namespace quorvel::strings
