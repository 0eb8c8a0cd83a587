#pragma once
// A streaming Sortformer speaker-diarization model on ONNX Runtime: 16 kHz
// audio in pieces of any size goes in, per-10 ms probabilities of 8 speaker
// slots come out, chunk after chunk, with a speaker cache and a FIFO carrying
// the voices from one chunk to the next.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech/ort.hpp"
#include "speech/sortformer_stream/array.hpp"
#include "speech/sortformer_stream/cache.hpp"
#include "speech/sortformer_stream/error.hpp"

namespace core::speech::sortformer_stream {

// Which outputs the model has.
enum class OutputForm { preds, logits };

struct ExecutionSettings {
  std::uint32_t intra_threads = 1;
  std::uint32_t inter_threads = 1;
};

// The form told by the model's output names, or the config error of a model
// that has neither set.
[[nodiscard]] std::expected<OutputForm, Error> output_form_of(std::span<const std::string> outputs);
// A count from the model's metadata: decimal digits after at most one "+",
// within 64 bits; nothing otherwise.
std::optional<std::uint64_t> parse_count(std::string_view text);
// A silence embedding from the model's metadata: the numbers of a
// comma-separated list; nothing unless there are exactly 512.
std::optional<std::vector<float>> parse_silence(std::string_view text);

class SortformerStream {
 public:
  [[nodiscard]]
  static std::expected<SortformerStream, Error> create(const std::filesystem::path& model,
                                                       const ExecutionSettings& settings);

  // Checks and stores the configuration, then starts a new stream; a refused
  // configuration changes nothing.
  [[nodiscard]] std::expected<void, Error> set_streaming_config(const StreamingConfig& config);
  // Starts a new stream: buffer, cache and FIFO emptied.
  void reset();

  // One array of 10 ms rows (8 columns) per chunk the samples completed.
  [[nodiscard]] std::expected<std::vector<Array2>, Error> feed(std::span<const float> samples);
  // The rows of the audio still buffered: one per 10 ms, the last one partial.
  [[nodiscard]] std::expected<Array2, Error> flush();

  [[nodiscard]] std::expected<Array3, Error> mel_features(std::span<const float> samples) const;

  OutputForm output_form() const { return output_form_; }
  bool fixed_shapes() const { return fixed_shapes_; }
  const StreamingConfig& config() const { return config_; }
  std::span<const float> silence_embedding() const { return silence_embedding_; }
  bool silence_from_model() const { return silence_from_model_; }
  const Memory& memory() const { return memory_; }
  std::size_t buffered() const { return audio_buffer_.size(); }

 private:
  SortformerStream() = default;
  [[nodiscard]] std::expected<Array2, Error> step(const Array3& features, std::size_t n);
  [[nodiscard]] std::expected<Array2, Error> step_preds(const Array3& features, std::size_t n);
  [[nodiscard]] std::expected<Array2, Error> step_logits(const Array3& features, std::size_t n);

  ort::Session session_;
  std::vector<float> audio_buffer_;
  std::vector<float> silence_embedding_;
  Memory memory_;
  std::vector<float> mel_basis_;
  StreamingConfig config_;
  OutputForm output_form_ = OutputForm::preds;
  bool silence_from_model_ = false;
  bool fixed_shapes_ = false;
  // The declared lengths of the chunk, cache and FIFO inputs of a model with
  // fixed shapes: shorter inputs are padded with zeros up to them.
  std::int64_t fixed_chunk_ = 0;
  std::int64_t fixed_spkcache_ = 0;
  std::int64_t fixed_fifo_ = 0;
};

// An output as an owned three-dimensional array; model errors name it.
[[nodiscard]] std::expected<Array3, Error> extract_output(const OrtValue* value, std::string_view name);

}  // namespace core::speech::sortformer_stream
