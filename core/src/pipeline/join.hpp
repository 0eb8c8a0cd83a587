#pragma once
// Joining the recognised pieces of one track into transcript lines by
// speaker. Word by word (one unit per ideograph) the diarizer's frame
// probabilities say which slot speaks; the best path over the words makes a
// change of speaker cheap at the end of a sentence and dear in the middle of
// a phrase. Lines never span pieces.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::pipeline::join {

// One recognised piece of the track.
struct Piece {
  std::string text;
  std::uint64_t start = 0;  // samples at 16 kHz on the track
  std::uint64_t end = 0;
  // The sample of each character of `text`; used only when there is exactly
  // one per character.
  std::optional<std::vector<std::uint64_t>> samples;
};

struct Line {
  std::string text;
  std::optional<std::vector<std::uint64_t>> samples;  // one per character of `text`
  std::size_t piece = 0;
  std::uint64_t t0 = 0;
  std::uint64_t t1 = 0;
  std::uint8_t slot = 0;  // the diarizer slot, 0 to 7
  bool operator==(const Line&) const = default;
};

// The words of a text as [first, end) character ranges: ASCII letters and
// digits with the apostrophes, hyphens and full stops inside or after them
// make one word; white space and punctuation make none; any other character
// is a word by itself.
std::vector<std::pair<std::size_t, std::size_t>> ranges(std::u32string_view text);

// The lines of the pieces in order, by the frame probabilities of the track
// (8 per 10 ms frame).
std::vector<Line> lines(std::span<const Piece> pieces, std::span<const float> frames);

}  // namespace core::pipeline::join
