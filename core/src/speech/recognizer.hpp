#pragma once
// The offline transducer recogniser: one utterance of 16 kHz mono audio in,
// text, language, confidence and timed tokens out, optionally biased towards
// the glossary's terms (hotwords). Also the mapping of token times onto the
// characters of the recognised text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/roles.hpp"
#include "speech/error.hpp"
#include "speech/hotwords.hpp"

namespace core::speech {

namespace sherpa {
struct OfflineRecognizer;
}

struct Token {
  std::string text;  // a BPE piece or one Chinese character
  double t = 0.0;    // start in seconds from the start of the utterance
  bool operator==(const Token&) const = default;
};

struct Recognition {
  std::string text;  // trimmed
  std::string lang;  // trimmed, lower case; empty when the engine names none
  std::vector<Token> tokens;
  double conf = 1.0;  // in [0, 1], two decimals
};

namespace recognizer {

// The model files the recogniser reads (the BPE model with its pin).
using Files = models::roles::RecognizerFiles;

// Shortest and longest utterance recognised: 85 ms and 40.084 s.
inline constexpr std::size_t MIN_SAMPLES = 1360;
inline constexpr std::size_t MAX_SAMPLES = 641344;

// "cjkchar+bpe" when the vocabulary holds Chinese characters as pieces of
// their own (a bilingual model), else "bpe".
std::string_view modeling_unit(const models::vocab::Pieces& pieces);

// The mean of the per-token log-probabilities as a probability, capped at 1
// and rounded to two decimals; 1.0 without one per token.
double confidence(std::span<const double> log_probs, std::size_t token_count);

}  // namespace recognizer

class Recognizer {
 public:
  // Every model path must be readable; the hotwords are used only with a BPE
  // model that checks out, and any hotword problem only leaves them out.
  [[nodiscard]]
  static std::expected<Recognizer, SpeechError> create(const recognizer::Files& files, std::uint32_t threads,
                                                       const std::vector<std::string>& terms);
  // The recogniser's files of a resolved model set.
  [[nodiscard]]
  static std::expected<Recognizer, SpeechError> create(const models::roles::ModelSet& models, std::uint32_t threads,
                                                       const std::vector<std::string>& terms);
  // The trial of a helper process: creates the engine a trial describes and
  // decodes once; its exit status (0 when the engine came through).
  static int attempt(std::span<const std::string> args);
  Recognizer(Recognizer&& other) noexcept;
  Recognizer& operator=(Recognizer&& other) noexcept;
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;
  ~Recognizer();

  // Never fails: unusable input or a failed decode gives the empty recognition.
  Recognition recognize(std::span<const float> samples) const;

  const std::vector<hotwords::Dropped>& dropped() const { return dropped_; }
  std::size_t hotwords() const { return hotwords_; }
  std::uint32_t threads() const { return threads_; }

 private:
  Recognizer() = default;
  std::vector<hotwords::Dropped> dropped_;
  const sherpa::OfflineRecognizer* engine_ = nullptr;
  std::size_t hotwords_ = 0;
  std::uint32_t threads_ = 1;
};

// One time in seconds per character of the text (white space included), from
// the tokens' times; nothing when the tokens cannot be placed on the text.
std::optional<std::vector<double>> char_positions(std::string_view text, const std::vector<Token>& tokens);

// The same as sample offsets at 16 kHz from `base`.
std::optional<std::vector<std::uint64_t>> char_samples(std::string_view text, const std::vector<Token>& tokens,
                                                       std::uint64_t base);

}  // namespace core::speech
