#pragma once
// The one error of the diarizer's stream: a failure of ONNX Runtime (with the
// runtime's numeric code), of the audio features, of the model's outputs or of
// the configuration.
#include <string>

#include "speech/ort.hpp"

namespace core::speech::sortformer_stream {

class Error {
 public:
  enum class Kind { Ort, Audio, Model, Config };

  static Error ort(int code, std::string message) { return {Kind::Ort, code, std::move(message)}; }
  static Error ort(const speech::ort::Failure& f) { return ort(f.code, f.message); }
  static Error audio(std::string text) { return {Kind::Audio, 0, std::move(text)}; }
  static Error model(std::string text) { return {Kind::Model, 0, std::move(text)}; }
  static Error config(std::string text) { return {Kind::Config, 0, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The runtime's error code (ONNX Runtime errors only).
  int ort_code() const { return code_; }
  // The text after the kind's prefix.
  const std::string& text() const { return text_; }
  // "ONNX Runtime error: …", "Audio processing error: …", "Model error: …" or
  // "Config error: …".
  std::string message() const;

 private:
  Error(Kind kind, int code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}
  Kind kind_;
  int code_;
  std::string text_;
};

}  // namespace core::speech::sortformer_stream
