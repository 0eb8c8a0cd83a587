#pragma once
// The live pipeline: audio fed by the recorder is echo-cancelled, cut into
// utterances per track and released in time order to the worker thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/aec.hpp"
#include "contract/session/config.hpp"
#include "contract/session/session.hpp"
#include "log/run_log.hpp"
#include "models/roles.hpp"
#include "pipeline/attribution.hpp"
#include "pipeline/captions.hpp"
#include "pipeline/chain.hpp"
#include "pipeline/echo.hpp"
#include "pipeline/preview/feed.hpp"
#include "pipeline/segmenter.hpp"
#include "pipeline/worker.hpp"
#include "speech/vad.hpp"

namespace core::pipeline::live {

struct Config {
  // Where captions go (the caption hub); none when nobody can ask for them.
  std::shared_ptr<captions::Sink> captions;
  // The caption model that turns the recorded audio into caption text; none
  // without one, and then captions only become final lines.
  std::optional<preview::feed::CaptionModel> preview;
  models::roles::ModelSet models;
  attribution::People people;  // enrolled voices that fit the embedder in use
  // The size of those voices; they are dropped when the embedder's differs.
  std::optional<std::uint32_t> people_dim;
  std::string default_lang;
  std::optional<log::RunLog> run_log;
  speech::VadSettings segmenter = speech::VadSettings::live();
  std::uint32_t asr_threads = 2;
  std::uint32_t embed_threads = 1;
  std::uint32_t diarize_threads = 4;
  attribution::Thresholds thresholds;
  bool paced = false;      // audio fed on the wall clock
  bool want_stats = false;
  bool cancels_echo = true;

  // The library's settings, the capture's answer on echo cancellation and
  // the library's usable voiceprints; a store that cannot be read gives no
  // people.
  static Config from_library(models::roles::ModelSet models, const contract::session::Config& library_config,
                             const std::filesystem::path& library);
};

// The stop flag the recorder's signal handlers set.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

class Live final : public Chain {
 public:
  // `tracks` are those to transcribe, in leg order; `duration_s` the audio's
  // length when known in advance, else 0. `engines` replaces the recogniser
  // and embedder the models would give.
  [[nodiscard]]
  static std::expected<std::unique_ptr<Live>, PipelineError> start(
      const contract::session::Session& session, Config config, const std::vector<Track>& tracks, StopFlag stop,
      double duration_s, std::unique_ptr<worker::Engines> engines = nullptr);
  ~Live() override;

  void started_at(std::optional<clock::Time> start) override;
  void feed(std::vector<capture::Block> blocks) override;
  void clock_at(clock::Time now) override;
  std::uint64_t catch_up(clock::Time now) override;
  double position_s() const override;
  std::uint64_t fed(Track track) const override;
  [[nodiscard]] std::expected<Outcome, PipelineError> close(double duration_s) override;
  void refresh_view() override;
  void output(std::uint64_t at, Output kind) override;
  void recording(Track track, bool on) override;
  const PipelineError* failed() override;

  [[nodiscard]] std::expected<Outcome, PipelineError> finish(double duration_s);
  double hold_s() const { return hold_s_; }
  bool cancelling() const { return canceller_ != nullptr; }

 private:
  struct Leg {
    segmenter::Segmenter segmenter;
    Track track;
  };
  Live() = default;
  Leg* leg(Track track);
  const Leg* leg(Track track) const;
  std::uint64_t taken(const Leg& leg) const;
  void take_in(Track track, std::span<const float> samples);
  void accept(Leg& leg, std::span<const float> samples, bool to_captions);
  void after_accept(Leg& leg, std::vector<segmenter::Utterance> done);
  void canceller_step(bool flush);
  void log_switches();
  void accept_cleaned(std::vector<float> cleaned);
  bool flush_due() const;
  void release(bool flush);
  bool doubtful(std::uint64_t s0, std::uint64_t s1) const;

  std::vector<Leg> legs_;
  std::unique_ptr<audio::aec::Canceller> canceller_;
  echo::Spans spans_;
  std::vector<segmenter::Utterance> pending_;
  double hold_s_ = 0.0;
  std::deque<std::pair<double, worker::Instant>> fed_history_;
  std::vector<std::pair<std::uint64_t, Output>> outputs_;
  std::vector<Track> muted_;
  std::shared_ptr<captions::Sink> captions_;
  std::shared_ptr<worker::Channel> channel_;
  std::shared_ptr<worker::Shared> shared_;
  std::future<std::expected<Outcome, PipelineError>> result_;
  // The worker's result once it ended before `close`.
  std::optional<std::expected<Outcome, PipelineError>> ended_;
  std::thread worker_;
  double far_end_sent_s_ = -std::numeric_limits<double>::infinity();
  double suspect_until_s_ = -std::numeric_limits<double>::infinity();
  std::optional<clock::Time> started_;
  std::optional<log::RunLog> run_log_;
  bool want_stats_ = false;
  bool closed_ = false;
};

}  // namespace core::pipeline::live
