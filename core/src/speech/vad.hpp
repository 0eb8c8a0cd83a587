#pragma once
// The silero voice activity detector: fed 16 kHz audio in whole windows, it
// tells whether speech is going on and hands out the speech segments it has
// finished.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "speech/error.hpp"

namespace core::speech {

namespace sherpa {
struct VoiceActivityDetector;
}

struct VadSettings {
  float threshold = 0.5f;       // speech probability above which a window is speech
  float min_silence_s = 0.4f;   // silence that ends a segment
  float min_speech_s = 0.25f;   // speech before a segment starts
  float max_speech_s = 20.0f;   // the engine's longest segment
  std::int32_t window = 512;    // samples per window
  float buffer_s = 30.0f;       // the engine's internal buffer

  // The live pipeline's values (the defaults above).
  static VadSettings live() { return {}; }
};

namespace vad {

struct VadSegment {
  std::vector<float> samples;
  std::int32_t start = 0;  // index of the first sample since the detector began
};

class Vad {
 public:
  [[nodiscard]]
  static std::expected<Vad, SpeechError> create(const std::filesystem::path& model, const VadSettings& settings);
  // The trial of a helper process (see Recognizer::attempt).
  static int attempt(std::span<const std::string> args);
  Vad(Vad&& other) noexcept;
  Vad& operator=(Vad&& other) noexcept;
  Vad(const Vad&) = delete;
  Vad& operator=(const Vad&) = delete;
  ~Vad();

  void accept(std::span<const float> samples);
  bool detected() const;
  // Ends the stream: speech still open becomes a finished segment.
  void flush();
  // The finished segments, oldest first; the engine's queue is left empty.
  std::vector<VadSegment> drain();

 private:
  Vad() = default;
  const sherpa::VoiceActivityDetector* engine_ = nullptr;
};

}  // namespace vad
}  // namespace core::speech
