#pragma once
// The one thread of a recording that does the slow work: recognising each
// released utterance, embedding the voice, naming the speaker, appending the
// transcript line and its cut, and keeping the view, state.json,
// speakers.json and the notes current.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "contract/session/session.hpp"
#include "log/run_log.hpp"
#include "pipeline/attribution.hpp"
#include "pipeline/captions.hpp"
#include "pipeline/chain.hpp"
#include "pipeline/segmenter.hpp"
#include "pipeline/stats.hpp"
#include "speech/recognizer.hpp"

namespace core::pipeline::worker {

using Instant = std::chrono::steady_clock::time_point;

// What the worker hears with. The engines a recording loads; tests put their own.
class Engines {
 public:
  virtual ~Engines() = default;
  virtual speech::Recognition recognize(std::span<const float> samples) = 0;
  virtual std::optional<std::vector<float>> embed(std::span<const float> samples) = 0;
};

struct Heard {
  segmenter::Utterance utterance;
  Instant fed_at;
  bool suspect = false;   // a microphone utterance within the far end's speech
  bool doubtful = false;  // a suspect the echo canceller did not cover
};
struct FarEnd {
  double settled_s = 0.0;
};
struct End {
  double reached_s = 0.0;
  double duration_s = 0.0;
};
using ToWorker = std::variant<Heard, FarEnd, End>;

// One sender, one receiver. Heard utterances are bounded by the speech they
// hold: when the worker is so far behind that `most_ms` of speech waits, a
// further utterance is dropped and counted instead of blocking the sender,
// the recorder's thread, whose stall would lose the audio itself; the audio
// stays in the recording's segments, so nothing is lost that cannot be heard
// again. Other messages always pass.
class Channel {
 public:
  static constexpr std::uint64_t MOST_MS = 10 * 60 * 1000;
  explicit Channel(std::uint64_t most_ms = MOST_MS) : most_ms_(most_ms) {}
  // False when the message was dropped: the channel is closed or full.
  bool send(ToWorker message);
  // The next message, or nothing after `wait` or once closed and empty.
  std::optional<ToWorker> receive(std::chrono::milliseconds wait);
  void close();
  bool closed() const;
  // Utterances dropped because the channel was full, and their speech.
  std::uint64_t dropped() const;
  std::uint64_t dropped_ms() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<ToWorker, std::uint64_t>> queue_;  // with the speech each holds
  std::uint64_t most_ms_;
  std::uint64_t queued_ms_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_ms_ = 0;
  bool closed_ = false;
};

// The speech an utterance holds, in whole milliseconds.
std::uint64_t speech_ms(const segmenter::Utterance& u);

// What the recorder's thread and the worker share.
struct Shared {
  std::atomic<std::uint64_t> backlog_ms{0};
  std::atomic<std::uint64_t> reached_ms{0};
  std::atomic<bool> refresh{false};
};

struct Settings {
  std::string default_lang;
  bool paced = false;
  double duration_s = 0.0;
  // Where writes that failed and were tried again are told.
  std::optional<log::RunLog> run_log;
};

// The thread body: runs until End or the channel closes.
[[nodiscard]]
std::expected<Outcome, PipelineError> run(contract::session::Session session, std::unique_ptr<Engines> engines,
                                          attribution::Attributor attributor, std::shared_ptr<Channel> channel,
                                          std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Shared> shared,
                                          std::shared_ptr<captions::Sink> captions, Settings settings,
                                          stats::Collector collector);

// Saturating subtract.
void take_backlog(std::atomic<std::uint64_t>& backlog, std::uint64_t ms);

}  // namespace core::pipeline::worker
