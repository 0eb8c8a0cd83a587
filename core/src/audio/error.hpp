#pragma once
// Decoded audio and the failure of reading it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "audio/decode_error.hpp"
#include "log/cause.hpp"

namespace core::audio {

// 16 kHz mono samples and the WAV file they were read from.
struct Pcm {
  std::vector<float> samples;
  std::filesystem::path path;
};

class AudioError {
 public:
  struct Decode {
    decode::DecodeError error;
  };
  struct Read {
    std::filesystem::path path;
    log::Cause cause;
    std::string text;
  };
  struct WrongShape {
    std::filesystem::path path;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
  };
  using Value = std::variant<Decode, Read, WrongShape>;

  AudioError(Decode d) : v_(std::move(d)) {}
  AudioError(Read r) : v_(std::move(r)) {}
  AudioError(WrongShape w) : v_(std::move(w)) {}

  const Value& value() const { return v_; }
  std::string message() const;
  log::Cause cause() const;

 private:
  Value v_;
};

}  // namespace core::audio
