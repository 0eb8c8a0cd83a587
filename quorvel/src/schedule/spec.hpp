#pragma once
// Schedule specs as people type them ("mon,thu 09:30+90m"), lengths ("90m"),
// and the next local start of a schedule.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "contract/render/zone.hpp"

namespace quorvel::schedule {

// The working form of a schedule.
struct Schedule {
  std::vector<std::uint32_t> days;  // Monday 0 to Sunday 6, ascending; empty: every day
  std::int64_t seconds = 3600;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  bool operator==(const Schedule&) const = default;
};

// Why a spec does not read, with the text that failed.
struct SpecError {
  enum class Kind { empty, day, time, length };
  Kind kind = Kind::empty;
  std::string text;
  bool operator==(const SpecError&) const = default;
};

// "[day,day… ]H:MM[+length]": days are checked first, then the length, then the time.
[[nodiscard]] std::expected<Schedule, SpecError> parse(std::string_view spec);
// A signed number of seconds (0 and negative included), or SpecError::Kind::length.
[[nodiscard]] std::expected<std::int64_t, SpecError> parse_length(std::string_view text);

// The day words of the store, Monday first.
inline constexpr std::string_view day_words[7] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// The next start strictly after `now` (its fraction of a second dropped), on
// today or one of the seven days after, in `zone`: a skipped reading skips its
// day, a repeated one starts at its first instant. Nothing for an hour above 23
// or a minute above 59.
std::optional<std::chrono::sys_seconds> next_after(const Schedule& schedule, core::clock::Time now,
                                                   const core::contract::render::Zone& zone);

}  // namespace quorvel::schedule
