#pragma once
// Lengths and deadlines as a person types them: "90m", "+2h", an RFC 3339
// time or a local minute. Read by --until, by schedules and by the recorder.
#include <cstdint>
#include <optional>
#include <string_view>

#include "clock.hpp"

namespace quorvel::cli {

// The longest length a recording is given, by --until or by a schedule: a
// hundred years of 365.25 days, so that the deadline counted from any start
// before 2162 still fits the clock. Both readers refuse what is longer, so a
// schedule never stores a length its start would refuse.
inline constexpr std::int64_t longest_length_s = std::int64_t{36525} * 86400;

// A length such as "90m", "-2h" or "+45s" in seconds, the sign kept; units
// s, m and h in lower case. Nothing when it does not read or is longer than
// longest_length_s either way.
std::optional<std::int64_t> length_seconds(std::string_view text);

// Whether a --until value reads as a deadline: "+90m" / "-10s" lengths, an
// RFC 3339 time, or a local "%Y-%m-%d %H:%M" / "%Y-%m-%dT%H:%M" that the
// clock shows exactly once.
bool until_reads(std::string_view text, core::clock::Time now);
// The deadline such a value names: a length from now, the RFC 3339 time, or
// the local minute in the process's zone. Nothing when it does not read.
std::optional<core::clock::Time> until_time(std::string_view text, core::clock::Time now);

// "%Y-%m-%d" naming a real calendar date.
bool is_calendar_date(std::string_view text);

}  // namespace quorvel::cli
