#pragma once
// Where the live pipeline sends what captions are made of: the audio of the
// tracks being recorded, the starts of the cut utterances and the transcript
// lines written for them. The caption preview implements it.
#include <cstdint>
#include <span>
#include <string_view>

#include "contract/session/enums.hpp"

namespace core::pipeline::captions {

using contract::session::Track;

class Sink {
 public:
  virtual ~Sink() = default;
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
