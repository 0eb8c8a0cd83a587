#pragma once
// How meeting folders are named, how names typed by people are normalised
// and vetted, and how a recording's start time is read from a file name.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"

namespace core::contract::naming {

// An instant together with the fixed UTC offset it is written in.
// Seconds, not nanoseconds: a name may spell any year from 0000 to 9999.
struct OffsetTime {
  std::chrono::sys_seconds utc{};
  std::chrono::seconds offset{0};  // east of UTC

  static OffsetTime of(clock::Time t, std::chrono::seconds offset);
  // The wall-clock reading at that offset.
  std::chrono::local_seconds local() const;
  friend bool operator==(const OffsetTime&, const OffsetTime&) = default;
};

// Unicode canonical composition (NFC); invalid UTF-8 becomes U+FFFD.
std::string composed(std::string_view text);

// At most 40 characters of lowercase letters, other letters and numerals with
// single dashes between words; Chinese characters stay; "untitled" when empty.
std::string slug(std::string_view title);

// Four fresh characters from a-z and 0-9.
std::string random_suffix();

// "%Y%m%d-%H%M" of the local start time, the slug of the title and the suffix, joined by "-".
std::string session_dir_name(const OffsetTime& start, std::string_view title, std::string_view suffix);
std::string new_session_dir_name(const OffsetTime& start, std::string_view title);

enum class Refusal { reserved, invisible, edges, too_long };
// The identifier the command line reports.
std::string_view code(Refusal r);

// Why a name for a speaker or person is not acceptable, or nothing. Pass the composed name.
std::optional<Refusal> refuse_the_name(std::string_view name);

enum class TitleFault { empty, too_long, control };
inline constexpr std::size_t longest_title = 200;  // characters, not bytes
// Why a meeting title is not acceptable, or nothing: 1 to 200 characters, none
// of them a control character (a line break would split every note's heading).
// Every way a title enters is held to it. Pass the trimmed, composed title.
std::optional<TitleFault> refuse_the_title(std::string_view title);

// The first date and time written in the name, read at the local offset (or
// in UTC when "UTC" follows it), expressed at the local offset.
std::optional<OffsetTime> started_at_from_name(std::string_view name, std::chrono::seconds local_offset);

}  // namespace core::contract::naming
