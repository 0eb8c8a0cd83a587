/*
 * Builds the voice vector of one diarizer cluster from the audio of its turns. voice creates the
 * embedder on its first call, finds the track by the label's prefix, embeds each matching turn and
 * adds it weighted by its length. The outcome of the creation stays in slot_, so after a failure
 * or a release later calls return nothing and do not try again.
 */
#include "speech/cluster_voices.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "contract/session/enums.hpp"

namespace core::speech {

std::uint64_t sample_at(double seconds) {
  if (std::isnan(seconds) || seconds < 0) seconds = 0;
  const double samples = seconds * 16000.0;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such times, infinity
  // included, are capped first.
  if (samples >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(samples);  // truncation toward zero
}

std::optional<std::vector<float>> ClusterVoices::voice(std::string_view label) {
  if (settings_.go_on) settings_.go_on();
  if (std::holds_alternative<NotTried>(slot_)) {
    auto made = settings_.models
                    ? embedder::Embedder::create(settings_.models->speaker, std::max<std::uint32_t>(settings_.embed_threads, 1))
                    : std::unexpected(SpeechError(SpeechError::CannotLoad{EMBEDDER}));
    if (made) {
      slot_ = std::move(*made);
      embedder_failed_ = false;
    } else {
      slot_ = Failed{};
      embedder_failed_ = true;
    }
  }
  const auto* embedder = std::get_if<embedder::Embedder>(&slot_);
  if (embedder == nullptr || turns_.empty()) return std::nullopt;

  const std::size_t dash = label.find('-');
  const audio::track::Samples* track = nullptr;
  if (dash != std::string_view::npos) {
    for (const auto& [which, samples] : tracks_) {
      // For "mic-0" the word compared is "mic". Without a dash or a matching track, track stays
      // null and no turn is used.
      if (contract::session::word(which) == label.substr(0, dash)) {
        track = samples;
        break;
      }
    }
  }

  std::vector<float> sum;
  double total = 0.0;
  for (const auto& turn : turns_) {
    if (turn.cluster != label || track == nullptr) continue;
    const std::uint64_t start = sample_at(turn.t0);
    // A turn running past the end of the track is clipped, and the weight follows the clipped
    // length: samples 24000 to 32000 weigh 0.5.
    const std::uint64_t end = std::min(sample_at(turn.t1), track->len());
    if (end <= start) continue;
    std::optional<std::vector<float>> v;
    {
      const std::vector<float> samples = track->read_range(start, end);
      v = embedder->embed(samples);
    }
    if (!v) continue;
    if (sum.empty()) sum.assign(v->size(), 0.0f);
    if (sum.size() != v->size()) continue;
    const double w = static_cast<double>(end - start) / 16000.0;
    const auto w32 = static_cast<float>(w);
    for (std::size_t i = 0; i < sum.size(); ++i) {
      // A 32-bit product, then a 32-bit sum (the target has no fused multiply-add).
      const float product = (*v)[i] * w32;
      sum[i] = sum[i] + product;
    }
    total += w;
  }
  if (!(total > 0.0)) return std::nullopt;
  float squares = 0.0f;
  for (float x : sum) squares += x * x;
  if (squares > 0.0f) {
    const float norm = std::sqrt(squares);
    for (float& x : sum) x = x / norm;
  }
  return sum;
}

}  // namespace core::speech
