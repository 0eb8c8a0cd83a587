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
#include <variant>
#include <vector>

#include "contract/session/session.hpp"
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

// Unbounded, one sender, one receiver.
class Channel {
 public:
  void send(ToWorker message);
  // The next message, or nothing after `wait` or once closed and empty.
  std::optional<ToWorker> receive(std::chrono::milliseconds wait);
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ToWorker> queue_;
  bool closed_ = false;
};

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
};

// The thread body: runs until End or the channel closes.
std::expected<Outcome, PipelineError> run(contract::session::Session session, std::unique_ptr<Engines> engines,
                                          attribution::Attributor attributor, std::shared_ptr<Channel> channel,
                                          std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Shared> shared,
                                          std::shared_ptr<captions::Sink> captions, Settings settings,
                                          stats::Collector collector);

// Saturating subtract.
void take_backlog(std::atomic<std::uint64_t>& backlog, std::uint64_t ms);

}  // namespace core::pipeline::worker
