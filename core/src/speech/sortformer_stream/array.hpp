#pragma once
// The owned arrays the diarizer's stream passes around: row-major 32-bit
// floats with their shape. The first axis of a three-dimensional array is the
// batch of one the model works on.
#include <cstddef>
#include <span>
#include <vector>

namespace core::speech::sortformer_stream {

struct Array2 {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> values;  // rows × cols

  std::span<const float> row(std::size_t r) const { return {values.data() + r * cols, cols}; }
  std::span<float> row(std::size_t r) { return {values.data() + r * cols, cols}; }
};

struct Array3 {
  std::size_t d0 = 1;
  std::size_t d1 = 0;  // time
  std::size_t d2 = 0;  // width of one frame
  std::vector<float> values;  // d0 × d1 × d2

  static Array3 empty(std::size_t width) { return {1, 0, width, {}}; }
  // Frame t of the first batch.
  std::span<const float> row(std::size_t t) const { return {values.data() + t * d2, d2}; }
  std::span<float> row(std::size_t t) { return {values.data() + t * d2, d2}; }
  // Frames [from, to) of the first batch, as a new array.
  Array3 rows(std::size_t from, std::size_t to) const {
    return {1, to - from, d2,
            std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(from * d2),
                               values.begin() + static_cast<std::ptrdiff_t>(to * d2))};
  }
  // Appends the frames of `more` (same width) along time.
  void append(const Array3& more) {
    values.insert(values.end(), more.values.begin(), more.values.begin() + static_cast<std::ptrdiff_t>(more.d1 * more.d2));
    d1 += more.d1;
  }
  // Drops the first `n` frames.
  void drop_front(std::size_t n) {
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n * d2));
    d1 -= n;
  }
};

}  // namespace core::speech::sortformer_stream
