#pragma once
// Where the live pipeline sends what captions are made of: the audio of the
// tracks being recorded, the starts of the cut utterances and the transcript
// lines written for them. The caption preview implements it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "contract/session/enums.hpp"
#include "log/run_log.hpp"
#include "pipeline/preview/feed.hpp"

namespace core::pipeline::captions {

using contract::session::Track;

class Sink {
 public:
  virtual ~Sink() = default;
  // Starts turning the audio into caption text with the caption model; a
  // sink that only passes cuts and lines on ignores it.
  virtual void start_preview(preview::feed::CaptionModel /*model*/, std::optional<log::RunLog> /*run_log*/) {}
  // The recording could not start after the preview did: stops it again.
  virtual void stop_preview() {}
  // Levelled audio of a recorded track from sample `start` on.
  virtual void block(Track track, std::uint64_t start, std::span<const float> samples) = 0;
  // An utterance starting at sample `key` was cut.
  virtual void cut(Track track, std::uint64_t key) = 0;
  // The transcript line `id` was written for the utterance starting at `key`.
  virtual void line(Track track, std::uint64_t key, std::string_view id) = 0;
  // The pipeline has ended; nothing follows.
  virtual void close() = 0;
};

}  // namespace core::pipeline::captions
