#pragma once
// What a run measures of itself: wall and CPU time, peak memory, speed
// against real time, how far captions lagged behind speech and how far the
// worker fell behind; and the record's JSON form, log/stats.json.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/error.hpp"

namespace core::pipeline::stats {

// User plus system time of this process; zero when it cannot be read.
std::chrono::nanoseconds process_cpu_time();

struct Stats {
  double audio_s = 0.0;
  double wall_s = 0.0;
  double cpu_s = 0.0;
  double avg_cpu_pct = 0.0;
  double peak_rss_mb = 0.0;
  double rtf = 0.0;
  std::uint64_t utterances = 0;
  std::uint64_t recognised = 0;
  std::uint64_t speakers = 0;
  // Present together, only for audio fed on the wall clock.
  std::optional<double> caption_lag_median_s;
  std::optional<double> caption_lag_p90_s;
  std::optional<double> caption_lag_max_s;
  double max_backlog_s = 0.0;
  bool paced = false;
  bool stopped_early = false;

  nlohmann::ordered_json to_json() const;
  // Pretty-printed with two spaces, replacing the file atomically.
  [[nodiscard]] std::expected<void, io::Error> write(const std::filesystem::path& file) const;
};

class Collector {
 public:
  explicit Collector(bool paced);

  void lag(double seconds) { lags_.push_back(seconds); }
  void backlog(double seconds) { max_backlog_s_ = std::max(max_backlog_s_, seconds); }
  bool paced() const { return paced_; }

  Stats finish(double audio_s, std::uint64_t utterances, std::uint64_t recognised, std::uint64_t speakers) const;

 private:
  std::vector<double> lags_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::nanoseconds cpu_at_start_;
  double max_backlog_s_ = 0.0;
  bool paced_;
};

// The quantile q of ascending values, between neighbours; 0 without values.
double quantile(const std::vector<double>& sorted, double q);

}  // namespace core::pipeline::stats
