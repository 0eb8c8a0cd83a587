/*
 * Measures what a run costs and turns it into rounded figures and JSON. A Collector takes the wall
 * and CPU clocks when it is built, so it has to be created when the measured work begins; caption
 * lags and backlog peaks are then added during the run, and finish subtracts the starting values
 * and fills a Stats. Since finish changes nothing in the collector, the record it returns can
 * still be amended by the caller before it is written.
 */
#include "pipeline/stats.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>

#include "contract/atomic.hpp"

namespace core::pipeline::stats {
namespace {

// Rounds to 1/scale with halves going away from zero: round_to(0.25, 10) becomes 2.5, then 3, and
// gives 0.3.
double round_to(double x, double scale) { return std::round(x * scale) / scale; }

}  // namespace

std::chrono::nanoseconds process_cpu_time() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return {};
  const auto micros = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return std::chrono::duration_cast<std::chrono::nanoseconds>(micros(usage.ru_utime) + micros(usage.ru_stime));
}

Collector::Collector(bool paced)
    : started_(std::chrono::steady_clock::now()), cpu_at_start_(process_cpu_time()), paced_(paced) {}

double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0.0;
  // A fractional position between the first and last index. For 1, 2, 3, 4 and q = 0.9 it is 2.7,
  // so the result lies 0.7 of the way from 3 to 4: 3.7. The values must be sorted already and q
  // must lie in 0 to 1, or the indexes leave the vector.
  const double x = static_cast<double>(sorted.size() - 1) * q;
  const auto lo = static_cast<std::size_t>(std::floor(x));
  const auto hi = static_cast<std::size_t>(std::ceil(x));
  if (lo == hi) return sorted[lo];
  return sorted[lo] + (x - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
}

Stats Collector::finish(double audio_s, std::uint64_t utterances, std::uint64_t recognised,
                        std::uint64_t speakers) const {
  Stats s;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const double cpu = std::max(std::chrono::duration<double>(process_cpu_time() - cpu_at_start_).count(), 0.0);
  // CPU time of all threads counts, so several busy cores can push this above 100; 30 s of CPU in
  // 60 s of wall time is 50.
  s.avg_cpu_pct = wall > 0 ? round_to(cpu * 100 / wall, 10) : 0.0;
  rusage usage{};
  // Linux counts the peak resident set in KiB.
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    s.peak_rss_mb = round_to(static_cast<double>(std::max<long>(usage.ru_maxrss, 0)) * 1024.0 / 1e6, 10);
  }
  // Below 1 means faster than real time: 60 s of audio handled in 15 s gives 0.25.
  s.rtf = audio_s > 0 ? round_to(wall / audio_s, 10000) : 0.0;
  if (paced_) {
    // Sorts a copy, as finish is const and lags_ stays in order of arrival. A paced run without a
    // single caption still reports the three lags, as zeros.
    auto sorted = lags_;
    std::sort(sorted.begin(), sorted.end());
    s.caption_lag_median_s = round_to(quantile(sorted, 0.5), 100);
    s.caption_lag_p90_s = round_to(quantile(sorted, 0.9), 100);
    s.caption_lag_max_s = round_to(sorted.empty() ? 0.0 : sorted.back(), 100);
  }
  s.audio_s = round_to(std::max(audio_s, 0.0), 100);
  s.wall_s = round_to(wall, 100);
  s.cpu_s = round_to(cpu, 100);
  s.max_backlog_s = round_to(max_backlog_s_, 100);
  s.utterances = utterances;
  s.recognised = recognised;
  s.speakers = speakers;
  s.paced = paced_;
  return s;
}

nlohmann::ordered_json Stats::to_json() const {
  nlohmann::ordered_json j;
  j["audio_s"] = audio_s;
  j["wall_s"] = wall_s;
  j["cpu_s"] = cpu_s;
  j["avg_cpu_pct"] = avg_cpu_pct;
  j["peak_rss_mb"] = peak_rss_mb;
  j["rtf"] = rtf;
  j["utterances"] = utterances;
  j["recognised"] = recognised;
  j["speakers"] = speakers;
  // The three lag keys are left out altogether for unpaced runs, so a reader can tell "not
  // measured" from a lag of zero.
  if (caption_lag_median_s && caption_lag_p90_s && caption_lag_max_s) {
    j["caption_lag_median_s"] = *caption_lag_median_s;
    j["caption_lag_p90_s"] = *caption_lag_p90_s;
    j["caption_lag_max_s"] = *caption_lag_max_s;
  }
  j["max_backlog_s"] = max_backlog_s;
  j["paced"] = paced;
  j["stopped_early"] = stopped_early;
  return j;
}

std::expected<void, io::Error> Stats::write(const std::filesystem::path& file) const {
  return contract::atomic::write_atomic_str(file, to_json().dump(2) + "\n");
}

}  // namespace core::pipeline::stats
