#pragma once
// The time source handed to every lock and log operation.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace core::clock {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC with whole seconds and "Z"; fractions are truncated.
std::string iso(Time t);
// RFC 3339 in UTC with three digits of milliseconds and "Z".
std::string iso_millis(Time t);
// Any RFC 3339 time with any offset (fractions allowed); nothing when the text is not one.
std::optional<Time> parse_rfc3339(std::string_view text);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
  virtual std::string now_iso() const { return iso(now()); }
};

class SystemClock final : public Clock {
 public:
  Time now() const override;
};

// A clock shared by callers that have none of their own.
const Clock& system();

}  // namespace core::clock
