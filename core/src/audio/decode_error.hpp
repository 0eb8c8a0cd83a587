#pragma once
// The failure of decoding a media file.
#include <filesystem>
#include <string>
#include <variant>

#include "log/cause.hpp"

namespace core::audio::decode {

class DecodeError {
 public:
  // The decoder could not read or make sense of the input.
  struct Undecodable {
    std::filesystem::path path;
    log::Cause cause;
    std::string text;
  };
  struct NoAudioTrack {
    std::filesystem::path path;
  };
  // Writing the decoded file failed; `path` is still the input.
  struct Output {
    std::filesystem::path path;
    log::Cause cause;
    std::string text;
  };
  using Value = std::variant<Undecodable, NoAudioTrack, Output>;

  DecodeError(Undecodable u) : v_(std::move(u)) {}
  DecodeError(NoAudioTrack n) : v_(std::move(n)) {}
  DecodeError(Output o) : v_(std::move(o)) {}

  const Value& value() const { return v_; }
  std::string message() const;
  log::Cause cause() const;

 private:
  Value v_;
};

}  // namespace core::audio::decode
