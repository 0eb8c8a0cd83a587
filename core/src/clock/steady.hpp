#pragma once
// The steady time source, beside the wall clock of clock.hpp: what ages or
// waits within one process is timed by the clock it is handed.
#include <chrono>

namespace core::clock {

using Instant = std::chrono::steady_clock::time_point;

class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual Instant now() const = 0;
};

class SystemSteadyClock final : public SteadyClock {
 public:
  Instant now() const override;
};

// The steady clock shared by callers that have none of their own.
const SteadyClock& steady();

}  // namespace core::clock
