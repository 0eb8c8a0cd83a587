/*
 * Checks how a `Collector` turns the lags and backlogs of a run into rounded figures, and how
 * these are written as JSON. Lags and backlogs go in first, and `finish` then sums up.
 */
#include "pipeline/stats.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::pipeline::stats::Collector;

TEST(Stats, CaptionLagQuantiles) {
  struct Case {
    std::vector<double> lags;
    double median, p90, max;
  };
  // Results are rounded to hundredths, and quantiles are interpolated between sorted values: for
  // 0.2 to 1.0 the p90 position is 0.9 × 4 = 3.6, so 0.8 + 0.6 × 0.2 = 0.92. With no lags all
  // three are 0.
  const std::vector<Case> cases{
      {{0.734}, 0.73, 0.73, 0.73},
      {{1.0, 0.2, 0.8, 0.4, 0.6}, 0.6, 0.92, 1.0},
      {{}, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    Collector collector(true);
    for (const double lag : c.lags) collector.lag(lag);
    const auto s = collector.finish(10.0, 1, 1, 1);
    EXPECT_EQ(s.caption_lag_median_s, c.median);
    EXPECT_EQ(s.caption_lag_p90_s, c.p90);
    EXPECT_EQ(s.caption_lag_max_s, c.max);
  }
}

TEST(Stats, UnpacedRunsLeaveTheLagOutAndNoAudioMeansNoSpeed) {
  Collector collector(false);
  collector.lag(3.0);
  collector.backlog(12.345);
  collector.backlog(2.0);
  const auto s = collector.finish(0.0, 4, 3, 2);
  // With no audio there is nothing to divide the wall time by, so the speed is reported as 0.
  EXPECT_EQ(s.rtf, 0.0);
  // The largest backlog counts, not the latest.
  EXPECT_EQ(s.max_backlog_s, 12.35);
  EXPECT_GT(s.peak_rss_mb, 1.0);  // any test process holds over a megabyte
  const auto j = s.to_json();
  EXPECT_FALSE(j.contains("caption_lag_median_s"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_s", "wall_s", "cpu_s", "avg_cpu_pct", "peak_rss_mb", "rtf",
                                            "utterances", "recognised", "speakers", "max_backlog_s", "paced",
                                            "stopped_early"}));
}

TEST(Stats, CpuTimeIsMeasuredAndWrittenAsPrettyJson) {
  Collector collector(true);
  // Volatile keeps the compiler from dropping the additions that burn the time.
  volatile double sink = 0;
  const auto until = core::pipeline::stats::process_cpu_time() + std::chrono::milliseconds(30);
  while (core::pipeline::stats::process_cpu_time() < until) sink = sink + 1;
  const auto s = collector.finish(2.0, 0, 0, 0);
  EXPECT_GE(s.cpu_s, 0.03);
  EXPECT_GT(s.avg_cpu_pct, 0.0);
  EXPECT_NEAR(s.rtf, s.wall_s / 2.0, 0.01);
  test_support::TempDir tmp("stats");
  // The test does not create the "log" folder; `write` has to.
  ASSERT_TRUE(s.write(tmp / "log" / "stats.json").has_value());
  const auto text = test_support::slurp(tmp / "log" / "stats.json");
  EXPECT_NE(text.find("\n  \"audio_s\": 2.0,"), std::string::npos) << text;
}

}  // namespace
