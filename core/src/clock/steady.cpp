/*
 * Reads the standard steady clock and shares one instance, built on first use.
 */
#include "clock/steady.hpp"

namespace core::clock {

Instant SystemSteadyClock::now() const { return std::chrono::steady_clock::now(); }

const SteadyClock& steady() {
  static const SystemSteadyClock clock;
  return clock;
}

}  // namespace core::clock
