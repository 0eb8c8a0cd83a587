#pragma once
// The speaker embedding extractor: the samples of an utterance in, a voice
// vector of unit length out, compared with others by dot product.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/error.hpp"

namespace core::speech {

namespace sherpa {
struct SpeakerEmbeddingExtractor;
}

namespace embedder {

class Embedder {
 public:
  [[nodiscard]]
  static std::expected<Embedder, SpeechError> create(const std::filesystem::path& model, std::uint32_t threads);
  // The trial of a helper process (see Recognizer::attempt).
  static int attempt(std::span<const std::string> args);
  Embedder(Embedder&& other) noexcept;
  Embedder& operator=(Embedder&& other) noexcept;
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;
  ~Embedder();

  // `dim` floats of unit length (a zero vector stays zero); nothing when the
  // engine has no stream, finds the input too short or gives no vector.
  std::optional<std::vector<float>> embed(std::span<const float> samples) const;
  std::size_t dim() const { return dim_; }

 private:
  Embedder() = default;
  const sherpa::SpeakerEmbeddingExtractor* engine_ = nullptr;
  std::size_t dim_ = 0;
};

// The vector scaled to unit length with sums in 64 bits; a zero vector is
// left as it is.
void normalise(std::vector<float>& v);

}  // namespace embedder
}  // namespace core::speech
