/*
 * Sets up a diarization stream from an ONNX model and holds the parts that do not run it. create
 * opens the session, tells the model's form by its output names, and takes the silence embedding
 * and the chunk sizes from the metadata, with fallbacks for what is absent or unreadable.
 * set_streaming_config can replace those sizes later; both end in reset, so a stream starts with
 * no audio and no memory of earlier voices. The two parsers give nothing instead of an error,
 * which lets create fall back.
 */
#include "speech/sortformer_stream.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "speech/sortformer_stream/features.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::speech::sortformer_stream {

std::string Error::message() const {
  switch (kind_) {
    case Kind::Ort: return "ONNX Runtime error: " + text_;
    case Kind::Audio: return "Audio processing error: " + text_;
    case Kind::Model: return "Model error: " + text_;
    case Kind::Config: return "Config error: " + text_;
  }
  return text_;
}

namespace {

bool has(std::span<const std::string> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// The text without Unicode white space at either end.
std::string_view trimmed(std::string_view text) {
  while (auto d = text::utf8::decode(text, 0)) {
    if (!text::is_white_space(d->cp)) break;
    text.remove_prefix(d->length);
  }
  while (auto d = text::utf8::last(text)) {
    if (!text::is_white_space(d->cp)) break;
    text.remove_suffix(d->length);
  }
  return text;
}

// Limits the count to 65536, so a huge unsigned value cannot turn negative in the int.
int thread_count(std::uint32_t n) { return static_cast<int>(std::min<std::uint32_t>(n, 1u << 16)); }

}  // namespace

std::expected<OutputForm, Error> output_form_of(std::span<const std::string> outputs) {
  // Tested first, so a model that has both sets of outputs runs as logits.
  if (has(outputs, "logits") && has(outputs, "chunk_embeds") && has(outputs, "silence_embeds")) {
    return OutputForm::logits;
  }
  if (has(outputs, "preds_diar") && has(outputs, "preds_hires")) return OutputForm::preds;
  return std::unexpected(Error::config(
      "this ONNX has no preds_diar/preds_hires outputs; it looks like a Sortformer v2 export. Export Nemotron-3 "
      "Diarization with scripts/export_diar_sortformer.py"));
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  // from_chars refuses a leading plus, so it is taken off by hand: "+340" gives 340, while "++5"
  // and a lone "+" give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is 2^64 and is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<float>> parse_silence(std::string_view text) {
  std::vector<float> values;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further comma the piece runs to the end and start becomes size + 1, which ends the
    // loop. A closing comma leaves one empty piece, which is skipped.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = trimmed(text.substr(start, comma - start));
    float v = 0.0f;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // A piece that is not wholly a number is dropped without an error; the count below then
    // decides whether the list is usable.
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) values.push_back(v);
    start = comma + 1;
  }
  if (values.size() != EMBED_DIM) return std::nullopt;
  return values;
}

std::expected<SortformerStream, Error> SortformerStream::create(const std::filesystem::path& model,
                                                                const ExecutionSettings& settings) {
  auto session = ort::Session::open(model.string(), {thread_count(settings.intra_threads),
                                                     thread_count(settings.inter_threads)});
  if (!session) return std::unexpected(Error::ort(session.error()));
  auto form = output_form_of(session->output_names());
  if (!form) return std::unexpected(form.error());

  SortformerStream s;
  s.session_ = std::move(*session);
  s.output_form_ = *form;

  // Zeros unless the metadata holds a usable list. A logits model replaces either with its own
  // embedding in its first successful step.
  s.silence_embedding_.assign(EMBED_DIM, 0.0f);
  if (auto text = s.session_.metadata("learnable_sil_emb")) {
    if (auto values = parse_silence(*text)) s.silence_embedding_ = std::move(*values);
  }
  auto count = [&s](const char* key, std::uint64_t fallback) {
    auto text = s.session_.metadata(key);
    return text ? parse_count(*text).value_or(fallback) : fallback;
  };
  s.config_.chunk_len = count("chunk_len", 340);
  s.config_.fifo_len = count("fifo_len", 40);
  s.config_.spkcache_len = count("spkcache_len", 264);
  s.config_.right_context = count("right_context", 40);
  s.config_.spkcache_update_period = count("spkcache_update_period", 300);

  if (s.output_form_ == OutputForm::preds) {
    // Dimension 1 is the time axis. ONNX Runtime reports a dynamic dimension as -1 and a missing
    // input gives -1 too, so one negative length rules out fixed shapes.
    auto fixed_length = [&s](std::string_view name) -> std::int64_t {
      for (const auto& input : s.session_.inputs()) {
        if (input.name == name) return input.is_tensor && input.dims.size() >= 2 && input.dims[1] >= 0 ? input.dims[1] : -1;
      }
      return -1;
    };
    s.fixed_chunk_ = fixed_length("chunk");
    s.fixed_spkcache_ = fixed_length("spkcache");
    s.fixed_fifo_ = fixed_length("fifo");
    s.fixed_shapes_ = s.fixed_chunk_ >= 0 && s.fixed_spkcache_ >= 0 && s.fixed_fifo_ >= 0;
  }
  s.mel_basis_ = mel_basis();
  s.reset();
  return s;
}

std::expected<void, Error> SortformerStream::set_streaming_config(const StreamingConfig& config) {
  // feed and flush move on by chunk_len, so zero would keep them at the same place.
  if (config.chunk_len == 0) return std::unexpected(Error::config("chunk_len must be > 0"));
  // compress shares the cache evenly among the 8 slots: 264 gives each 33 places.
  if (config.spkcache_len == 0 || config.spkcache_len % SPEAKERS != 0) {
    return std::unexpected(
        Error::config(fmt::format("spkcache_len ({}) must be a positive multiple of {}", config.spkcache_len, SPEAKERS)));
  }
  config_ = config;
  reset();
  return {};
}

// The configuration and the silence embedding stay, even one taken from the model's output.
void SortformerStream::reset() {
  memory_ = Memory{};
  audio_buffer_.clear();
}

std::expected<Array3, Error> SortformerStream::mel_features(std::span<const float> samples) const {
  return sortformer_stream::mel_features(mel_basis_, samples);
}

}  // namespace core::speech::sortformer_stream
