#pragma once
// Live caption text from the recorded audio. The pipeline hands each track's
// blocks and the cut points of its utterances to the feed, which queues up to
// a minute of audio for one "preview" thread; that thread runs the streaming
// caption recogniser over each track separately (one lane per track) and
// reports the sentence being spoken, and the cuts, to the caption hub. The
// feed never blocks the recording, and every failure of it stays local: the
// hub goes back to off and the run log says why.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "clock.hpp"
#include "log/run_log.hpp"
#include "models/manifest.hpp"
#include "pipeline/preview.hpp"
#include "speech/online.hpp"

namespace core::pipeline::preview::feed {

// The caption model: its files, and its manifest entry with the models
// folder, to verify it against its pins before loading.
struct CaptionModel {
  speech::online::PreviewFiles files;
  std::filesystem::path models_dir;
  models::manifest::ModelEntry entry;
};

// Where a sentence starts in a partial result: the first token at or after
// `x` seconds of stream time, with the text from that token on (trimmed).
struct SentenceStart {
  double t = 0.0;
  std::string text;
  bool operator==(const SentenceStart&) const = default;
};
std::optional<SentenceStart> sentence_from(const speech::online::Partial& partial, double x);

// Full Unicode lower-casing.
std::string lower(std::string_view text);

class Feed {
 public:
  // Moves an off hub to starting and starts the "preview" thread; a thread
  // that cannot be started leaves a feed that drops what it is given.
  static Feed start(CaptionModel model, SharedHub hub, std::optional<log::RunLog> run_log,
                    const clock::Clock& clock = clock::system());

  Feed(Feed&&) noexcept;
  Feed& operator=(Feed&&) noexcept;
  // Without finish: only lets go of the queue; the thread drains it and ends
  // on its own.
  ~Feed();

  // A copy of the block whose first sample is `start` on the track's axis.
  void block(Track track, std::uint64_t start, std::span<const float> samples);
  // The utterance whose first sample is `key` has been cut.
  void cut(Track track, std::uint64_t key);
  // Closes the queue and waits until the thread has decoded what was queued.
  void finish();

  class Queue;

 private:
  Feed() = default;
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

}  // namespace core::pipeline::preview::feed
