#pragma once
// One voice vector per diarizer cluster ("mic-0", "system-3"), for the
// correction of speaker mapping after a meeting: every speaker turn of the
// cluster embedded from its track, the turn vectors summed by duration and
// scaled to unit length. The embedder is loaded on the first request, at most
// once per run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio/track.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/speakers.hpp"
#include "models/roles.hpp"
#include <functional>
#include "speech/embedder.hpp"

namespace core::speech {

struct VoiceSettings {
  const models::roles::ModelSet* models = nullptr;  // its speaker path is the embedding model
  std::uint32_t embed_threads = 1;
  // Finalisation's pacing (its Pace::go_on): returns when the work may go on.
  // Empty when the recorder finalises.
  std::function<void()> go_on;
};

using OpenedTrack = std::pair<contract::session::Track, const audio::track::Samples*>;

class ClusterVoices {
 public:
  // Everything referred to belongs to the caller and must outlive this value.
  ClusterVoices(const VoiceSettings& settings, std::span<const contract::session::DiarizationSegment> turns,
                std::span<const OpenedTrack> tracks)
      : settings_(settings), turns_(turns), tracks_(tracks) {}

  // The cluster's unit voice vector; nothing when no turn of it could be embedded.
  std::optional<std::vector<float>> voice(std::string_view label);

  // Whether the embedder could not be created.
  bool embedder_failed() const { return embedder_failed_; }
  // Lets go of the embedder, when one was created.
  void release() { slot_ = Failed{}; }

 private:
  struct NotTried {};
  struct Failed {};
  const VoiceSettings& settings_;
  std::variant<NotTried, embedder::Embedder, Failed> slot_;
  bool embedder_failed_ = false;
  std::span<const contract::session::DiarizationSegment> turns_;
  std::span<const OpenedTrack> tracks_;
};

// A turn's time as a sample position: negative and not-a-number times count
// as 0, the fraction is cut off, and times past 64 bits stay at the largest.
std::uint64_t sample_at(double seconds);

}  // namespace core::speech
