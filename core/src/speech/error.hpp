#pragma once
// The one error type of the speech engines, and the way a model path becomes
// the C string the engine library is given.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "log/cause.hpp"

namespace core::speech {

// Engine names as errors and causes show them.
inline constexpr std::string_view RECOGNIZER = "recognizer";
inline constexpr std::string_view CAPTION_PREVIEW = "caption preview";
inline constexpr std::string_view VOICE_DETECTOR = "voice activity detector";
inline constexpr std::string_view DIARIZER = "speaker separation model";
inline constexpr std::string_view EMBEDDER = "speaker embedding extractor";

// The short word of an engine name used in cause codes ("other" for a name
// not listed above).
std::string_view engine_role(std::string_view engine);

class SpeechError {
 public:
  struct Missing { std::filesystem::path path; };  // metadata could not be read
  struct CannotLoad { std::string_view engine; };  // the engine gave no handle
  struct BadPath { std::filesystem::path path; };  // holds a NUL byte
  struct Failed {
    log::Cause inner;
    std::string detail;
    std::string_view engine;
  };
  using Kind = std::variant<Missing, CannotLoad, BadPath, Failed>;

  // Made from any one case.
  template <class Case>
    requires std::is_constructible_v<Kind, Case>
  SpeechError(Case kind) : kind_(std::move(kind)) {}  // NOLINT(google-explicit-constructor)

  const Kind& kind() const { return kind_; }
  template <class T>
  const T* as() const { return std::get_if<T>(&kind_); }

  std::string message() const;
  log::Cause cause() const;

 private:
  Kind kind_;
};

// The path as the text handed to the engine library: Missing when its metadata
// cannot be read, BadPath when its text holds a NUL byte. Broken UTF-8 is
// replaced.
[[nodiscard]] std::expected<std::string, SpeechError> engine_path(const std::filesystem::path& path);

}  // namespace core::speech
