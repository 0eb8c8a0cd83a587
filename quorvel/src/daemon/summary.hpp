#pragma once
// Interval summaries while a meeting records: at each interval the recorder
// starts `_summary` for what was said since the last one, as an ordinary
// child with its streams on /dev/null, and never waits for it.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "clock.hpp"

namespace quorvel::daemon {

struct Loop;

class Summaries {
 public:
  // The interval: the capture's override, else the library's setting.
  void set_up(const Loop& loop);
  // One step of the turn, while the stop flag is clear and the meeting not paused.
  void step(Loop& loop);
  // At the end: a finished child is reaped; one still running is left to
  // itself and its pid given, so that finishing can end it rather than wait.
  std::optional<pid_t> end(Loop& loop);

  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  void reap(Loop& loop);
  std::chrono::nanoseconds interval_ = std::chrono::seconds(300);
  core::clock::Time next_{};
  std::optional<pid_t> child_;
  std::string lang_ = "en";
};

}  // namespace quorvel::daemon
