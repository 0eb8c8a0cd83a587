#pragma once
// Enrolled voices: the embedding model a voiceprint store belongs to, the
// transcript lines fit for voice work, and the averaging of embeddings into
// one unit-length voiceprint.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/session/enums.hpp"
#include "contract/session/transcript.hpp"
#include "contract/session/voiceprints.hpp"
#include "models/roles.hpp"

namespace core::pipeline::enroll {

// The embedding model's file name and its SHA-256 in the resolved set.
StoreModel store_model_of(const models::roles::ModelSet& models);

// Longest line used for voice work, and the least confidence.
inline constexpr double MOST_LINE_S = 20.0;
inline constexpr double LEAST_CONF = 0.55;

struct Candidate {
  std::string id;
  double t0 = 0.0;
  double t1 = 0.0;
  contract::session::Track track = contract::session::Track::mic;
  bool operator==(const Candidate&) const = default;
};

// The speaker's lines with words, from `min_s` to 20 s long, of confidence
// 0.55 or more, and not microphone lines mostly covered by the system track.
std::vector<Candidate> candidates(std::span<const contract::session::TranscriptLine> lines, std::string_view speaker,
                                  double min_s);

// The unit-length mean of the vectors of length `dim`; nothing without one.
std::optional<std::vector<float>> mean_voice(std::span<const std::vector<float>> vectors, std::size_t dim);

// Each source's mean weighing the same, whatever its number of clips.
using SourcedVoice = std::pair<std::optional<contract::session::Source>, std::vector<float>>;
std::optional<std::vector<float>> mean_by_source(std::span<const SourcedVoice> clips, std::size_t dim);

}  // namespace core::pipeline::enroll
