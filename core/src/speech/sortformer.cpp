/*
 * Turns the streaming model's output into rows of fixed width and its errors into the speech
 * engines' error type. create() builds a stream and sets its configuration; feed() then collects
 * the rows of completed chunks in order, and flush() takes the remainder and resets the stream.
 * Both pass stream errors through failed().
 */
#include "speech/sortformer.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace core::speech::sortformer {

namespace {

// ONNX Runtime's error codes by number.
constexpr std::array<std::string_view, 12> ORT_CODES{
    "ok",           "fail",          "invalid_argument", "no_such_file",    "no_model",     "engine_error",
    "runtime_exception", "invalid_protobuf", "model_loaded", "not_implemented", "invalid_graph", "ep_fail"};

// Fits any model width to SLOTS: with 4 columns, slots 4 to 7 stay 0; columns beyond the eighth
// are dropped.
void append_rows(std::vector<Row>& out, const sortformer_stream::Array2& rows) {
  const std::size_t width = std::min(rows.cols, SLOTS);
  for (std::size_t r = 0; r < rows.rows; ++r) {
    Row row{};
    std::copy_n(rows.row(r).begin(), width, row.begin());
    out.push_back(row);
  }
}

}  // namespace

SpeechError failed(const sortformer_stream::Error& error) {
  using Kind = sortformer_stream::Error::Kind;
  // Stands as it is for Kind::Config; the other kinds replace it.
  log::Cause cause = log::Cause::make("config");
  std::string detail = error.message();
  switch (error.kind()) {
    case Kind::Ort: {
      const int code = error.ort_code();
      // The table ends at code 11, so 12 or a negative code takes the else branch.
      if (code >= 0 && static_cast<std::size_t>(code) < ORT_CODES.size()) {
        cause = log::Cause::make(ORT_CODES[static_cast<std::size_t>(code)]).within("ort");
      } else {
        // A code newer than the ones we know: kept by number.
        cause = log::Cause::make("other").within("ort");
        cause.with("ort_code", log::Value::count(code));
        detail += " (error code " + std::to_string(code) + ")";
      }
      break;
    }
    case Kind::Audio: cause = log::Cause::make("audio"); break;
    case Kind::Model: cause = log::Cause::make("model"); break;
    case Kind::Config: break;
  }
  return SpeechError(SpeechError::Failed{std::move(cause), std::move(detail), DIARIZER});
}

std::expected<Sortformer, SpeechError> Sortformer::create(const std::filesystem::path& model, std::uint32_t threads) {
  std::error_code ec;
  // The error_code overload does not throw; a directory or a path that cannot be examined also
  // counts as missing.
  if (!std::filesystem::is_regular_file(model, ec)) return std::unexpected(SpeechError(SpeechError::Missing{model}));
  auto stream = sortformer_stream::SortformerStream::create(model, {std::max<std::uint32_t>(threads, 1), 1});
  if (!stream) return std::unexpected(SpeechError(SpeechError::CannotLoad{DIARIZER}));
  if (!stream->set_streaming_config(STREAMING)) return std::unexpected(SpeechError(SpeechError::CannotLoad{DIARIZER}));
  return Sortformer(std::move(*stream));
}

std::expected<std::vector<Row>, SpeechError> Sortformer::feed(std::span<const float> samples) {
  auto chunks = stream_.feed(samples);
  if (!chunks) return std::unexpected(failed(chunks.error()));
  std::vector<Row> out;
  for (const auto& rows : *chunks) append_rows(out, rows);
  return out;
}

std::expected<std::vector<Row>, SpeechError> Sortformer::flush() {
  auto rows = stream_.flush();
  // Comes before the error check so that the early return cannot skip it and leave old audio for
  // the next stream.
  stream_.reset();
  if (!rows) return std::unexpected(failed(rows.error()));
  std::vector<Row> out;
  append_rows(out, *rows);
  return out;
}

}  // namespace core::speech::sortformer
