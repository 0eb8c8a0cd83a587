/*
 * Plays a finished recording into the live pipeline as if a microphone were delivering it. The
 * overload for samples in memory wraps them as a track and calls the other, which starts
 * live::Live, feeds it block by block and checks for a stop or a failure before each block. Once
 * the pipeline has started, finish() is called however the loop ended, and its counts reach the
 * run log only if it succeeds.
 */
#include "pipeline/run_file.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "contract/render/times.hpp"
#include "json/hundredths.hpp"

namespace core::pipeline {

namespace {

// Samples already in memory, read as a file would be.
class InMemory final : public audio::track::Samples {
 public:
  // Holds a view, not a copy, so the samples must outlive this object.
  explicit InMemory(std::span<const float> samples) : samples_(samples) {}
  std::uint64_t len() const override { return samples_.size(); }
  // Appends to `out` without clearing it and clips at the end: of 1000 samples, [900, 1600) adds
  // 100, and a start at or past the end adds none.
  void read_into(std::uint64_t from, std::uint64_t to, std::vector<float>& out) const override {
    const std::uint64_t end = std::min<std::uint64_t>(to, samples_.size());
    if (from >= end) return;
    out.insert(out.end(), samples_.begin() + static_cast<std::ptrdiff_t>(from),
               samples_.begin() + static_cast<std::ptrdiff_t>(end));
  }

 private:
  std::span<const float> samples_;
};

}  // namespace

std::expected<Outcome, PipelineError> run_file(const contract::session::Session& session, std::span<const float> samples,
                                               live::Config config, const clock::Clock& clock,
                                               const std::optional<log::RunLog>& run_log, live::StopFlag stop,
                                               std::unique_ptr<worker::Engines> engines) {
  return run_file(session, InMemory(samples), std::move(config), clock, run_log, std::move(stop), std::move(engines));
}

std::expected<Outcome, PipelineError> run_file(const contract::session::Session& session,
                                               const audio::track::Samples& samples, live::Config config,
                                               const clock::Clock& clock, const std::optional<log::RunLog>& run_log,
                                               live::StopFlag stop, std::unique_ptr<worker::Engines> engines) {
  constexpr std::size_t PIECE = 1600;
  const std::uint64_t total = samples.len();
  const double duration_s = static_cast<double>(total) / 16000.0;
  // Read now, because config is moved into start() below.
  const bool paced = config.paced;
  // The loop and the pipeline share this flag, so a null one is replaced before either uses it.
  if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
  auto live = live::Live::start(session, std::move(config), {Track::mic}, stop, duration_s, std::move(engines));
  if (!live) return std::unexpected(std::move(live.error()));
  const auto started = std::chrono::steady_clock::now();
  bool stopped = false;
  for (std::uint64_t p = 0; p < total;) {
    if (stop->load()) {
      stopped = true;
      break;
    }
    // A transcript that can no longer be written ends the run now, not at the file's end.
    if ((*live)->failed()) break;
    const std::uint64_t end = std::min<std::uint64_t>(p + PIECE, total);
    if (paced) {
      // Due times count from the start of the run, so delays do not add up. A block is due when
      // its last sample would have been heard: the first at 0.1 s, the tenth at 1 s.
      const auto due = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(end) / 16000.0));
      std::this_thread::sleep_until(due);
    }
    std::vector<capture::Block> block(1);
    block[0].samples.reserve(static_cast<std::size_t>(end - p));
    samples.read_into(p, end, block[0].samples);
    block[0].track = capture::Which::mic;
    (*live)->feed(std::move(block));
    // The last block may be short: 4000 samples go out as 1600, 1600 and 800.
    if (p + PIECE >= total) break;
    p = end;
  }
  auto outcome = (*live)->finish(duration_s);
  if (!outcome) return outcome;
  if (run_log) {
    run_log->event(clock, "pipeline",
                   {{"utterances", log::Value::count(static_cast<std::int64_t>(outcome->utterances))},
                    {"recognised", log::Value::count(static_cast<std::int64_t>(outcome->recognised))},
                    {"speakers", log::Value::count(static_cast<std::int64_t>(outcome->speakers))},
                    {"audio_s", log::Value::seconds(outcome->audio_s)},
                    {"duration_s", log::Value::seconds(json::hundredths(duration_s))}});
  }
  // Either sign of an early end is enough: the flag seen by the loop or what finish() reported.
  outcome->stopped_early = outcome->stopped_early || stopped;
  return outcome;
}

}  // namespace core::pipeline
