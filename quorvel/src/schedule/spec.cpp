/*
 * Turns a typed spec into a Schedule and works out when that schedule next starts. parse cuts the
 * text into a day part, a time and a length, and hands the length to parse_length; the first part
 * that does not read ends it with a SpecError. next_after takes the result and walks the local
 * calendar day by day in the given zone.
 */
#include "schedule/spec.hpp"

#include <algorithm>

#include "library/times.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quorvel::schedule {

namespace {

using core::text::trim_white_space;

// Takes the short or the full English word in any ASCII case, as a whole: "Mon" and "MONDAY" give
// 0, "mond" gives nothing.
std::optional<std::uint32_t> day_index(std::string_view item) {
  static constexpr std::string_view long_words[7] = {"monday", "tuesday",  "wednesday", "thursday",
                                                     "friday", "saturday", "sunday"};
  std::string lower(item);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::uint32_t i = 0; i < 7; ++i)
    if (lower == day_words[i] || lower == long_words[i]) return i;
  return std::nullopt;
}

// ASCII digits only, within 32 bits.
std::optional<std::uint32_t> read_u32(std::string_view t) { return core::text::decimal_u32(t, false); }

// The byte where the first Unicode white-space character starts, and its length.
std::optional<std::pair<std::size_t, std::size_t>> first_white_space(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t start = at;
    // next_or_replacement moves `at` past the character it reads, so at - start is that
    // character's length in bytes.
    const char32_t c = core::text::utf8::next_or_replacement(s, at);
    if (core::text::is_white_space(c)) return std::pair{start, at - start};
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::int64_t, SpecError> parse_length(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (auto seconds = cli::length_seconds(trimmed)) return *seconds;
  return std::unexpected(SpecError{SpecError::Kind::length, std::string(trimmed)});
}

std::expected<Schedule, SpecError> parse(std::string_view spec) {
  using Kind = SpecError::Kind;
  spec = trim_white_space(spec);
  if (spec.empty()) return std::unexpected(SpecError{Kind::empty, {}});
  Schedule out;
  std::string_view rest = spec;
  // The first white space ends the day part: "mon,thu 09:30+90m" gives "mon,thu" and "09:30+90m".
  // White space after a comma therefore ends it too: "mon, thu 09:30" leaves "mon," whose second
  // item is empty and is refused as a day.
  if (auto white = first_white_space(spec)) {
    const std::string_view day_part = trim_white_space(spec.substr(0, white->first));
    rest = trim_white_space(spec.substr(white->first + white->second));
    std::size_t from = 0;
    for (;;) {
      const auto comma = day_part.find(',', from);
      const std::string_view item =
          trim_white_space(day_part.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
      auto index = day_index(item);
      if (!index) return std::unexpected(SpecError{Kind::day, std::string(item)});
      out.days.push_back(*index);
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    // "thu,mon,thu" reads as 3, 0, 3 and becomes 0, 3, the ascending order without repeats that
    // Schedule::days promises.
    std::sort(out.days.begin(), out.days.end());
    out.days.erase(std::unique(out.days.begin(), out.days.end()), out.days.end());
  }
  std::string_view time = rest;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto length = parse_length(rest.substr(plus + 1));
    if (!length) return std::unexpected(length.error());
    // parse_length lets zero and negative lengths through, but a recording has to last some time.
    if (*length <= 0) return std::unexpected(SpecError{Kind::length, std::string(trim_white_space(rest.substr(plus + 1)))});
    out.seconds = *length;
    time = rest.substr(0, plus);
  }
  const auto colon = time.find(':');
  if (colon == std::string_view::npos) return std::unexpected(SpecError{Kind::time, std::string(time)});
  const auto hour = read_u32(trim_white_space(time.substr(0, colon)));
  const auto minute = read_u32(trim_white_space(time.substr(colon + 1)));
  // One digit is enough on either side, so "9:5" is 09:05, while "24:00" is refused.
  if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::unexpected(SpecError{Kind::time, std::string(time)});
  out.hour = *hour;
  out.minute = *minute;
  return out;
}

std::optional<std::chrono::sys_seconds> next_after(const Schedule& schedule, core::clock::Time now,
                                                   const core::contract::render::Zone& zone) {
  using namespace std::chrono;
  // A larger value would spill over in the sum below: hour 24 would land on midnight of the
  // following day.
  if (schedule.hour > 23 || schedule.minute > 59) return std::nullopt;
  const sys_seconds whole_now = floor<seconds>(now);
  const sys_days today = floor<days>(zone.wall(whole_now));
  // Eight days, today included, because a weekly start may have passed today. With a Monday 09:30
  // schedule and a clock at Monday 10:00, day 0 is too early and only day 7 is again a Monday.
  for (int ahead = 0; ahead <= 7; ++ahead) {
    const sys_days day = today + days(ahead);
    // Monday 0 to Sunday 6.
    const std::uint32_t index = weekday{day}.iso_encoding() - 1;
    if (!schedule.days.empty() &&
        std::find(schedule.days.begin(), schedule.days.end(), index) == schedule.days.end())
      continue;
    const auto found = zone.instants_of(day + hours(schedule.hour) + minutes(schedule.minute));
    if (found.empty()) continue;  // the clock skips this reading today
    // Only the first instant of a repeated reading counts. Once it has passed, the search goes on
    // to the next day, so the schedule does not start twice on one date.
    if (found.front() > whole_now) return found.front();
  }
  return std::nullopt;
}

}  // namespace quorvel::schedule
