#pragma once
// The streaming caption recogniser: one engine, one stream per caption lane,
// and the current partial hypothesis of a stream with its timed tokens. The
// caption thread feeds, decodes and resets the streams itself.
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
#include "speech/recognizer.hpp"

namespace core::speech {

namespace sherpa {
struct OnlineRecognizer;
struct OnlineStream;
}

namespace online {

// The caption model's files.
using PreviewFiles = models::roles::PreviewFiles;

struct Partial {
  std::string text;  // trimmed
  std::vector<Token> tokens;  // times on the stream's own axis
  bool operator==(const Partial&) const = default;
};

// The engine's result JSON as a partial: "text", "tokens", "timestamps" and
// "start_time" are required, one timestamp per token; nothing otherwise.
std::optional<Partial> parse_partial(std::string_view json);

// A stream handle owned by its holder.
class Stream {
 public:
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();
  const sherpa::OnlineStream* handle() const { return handle_; }

 private:
  friend class OnlineRecognizer;
  explicit Stream(const sherpa::OnlineStream* handle) : handle_(handle) {}
  const sherpa::OnlineStream* handle_ = nullptr;
};

class OnlineRecognizer {
 public:
  [[nodiscard]]
  static std::expected<OnlineRecognizer, SpeechError> create(const PreviewFiles& files, std::uint32_t threads);
  // The trial of a helper process (see Recognizer::attempt).
  static int attempt(std::span<const std::string> args);
  OnlineRecognizer(OnlineRecognizer&& other) noexcept;
  OnlineRecognizer& operator=(OnlineRecognizer&& other) noexcept;
  OnlineRecognizer(const OnlineRecognizer&) = delete;
  OnlineRecognizer& operator=(const OnlineRecognizer&) = delete;
  ~OnlineRecognizer();

  [[nodiscard]] std::expected<Stream, SpeechError> stream() const;
  std::optional<Partial> partial(const Stream& stream) const;

  // The engine calls the caption thread makes on a stream.
  void accept(const Stream& stream, std::span<const float> samples) const;
  // Decodes while the stream has a whole chunk ready.
  void decode(const Stream& stream) const;
  void reset(const Stream& stream) const;

  const sherpa::OnlineRecognizer* handle() const { return engine_; }

 private:
  OnlineRecognizer() = default;
  const sherpa::OnlineRecognizer* engine_ = nullptr;
};

}  // namespace online
}  // namespace core::speech
