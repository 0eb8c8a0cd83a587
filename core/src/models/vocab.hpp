#pragma once
// The recogniser's BPE vocabulary, read out of its SentencePiece bpe.model (a
// protocol-buffers message) without a SentencePiece library, checked against
// the recogniser's tokens.txt, and written as the vocabulary text that
// sherpa-onnx encodes hotwords with.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::models::vocab {

struct Piece {
  std::string text;
  float score = 0.0f;
  bool operator==(const Piece&) const = default;
};
// The position in the list is the piece's id.
using Pieces = std::vector<Piece>;

struct VocabError {
  enum class Kind { Unreadable, HashMismatch, Malformed, Mismatch };
  Kind kind;
  std::filesystem::path path;  // the model's, or the tokens file's when that could not be read
};

// The pieces of a model file's bytes, in file order; nothing when the message
// is broken, a piece's text is not UTF-8 or a piece message has no text.
std::optional<Pieces> pieces(std::string_view bytes);

// The model's pieces once its digest equals `pin` (unless the pin is "TODO")
// and they agree one for one with the tokens file.
[[nodiscard]]
std::expected<Pieces, VocabError> checked(const std::filesystem::path& model, std::string_view pin,
                                          const std::filesystem::path& tokens);

// One line per piece: the piece, a tab, its score, a line feed.
std::string list(const Pieces& pieces);

// The shortest decimal that reads back to the same value ("0.0", "-3.25",
// "1e-05", "1.5e+16").
std::string score_text(double value);

}  // namespace core::models::vocab
