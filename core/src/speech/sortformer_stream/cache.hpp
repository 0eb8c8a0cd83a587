#pragma once
// The stream's two memories of the past, given to the model with every chunk:
// a FIFO of the most recent encoder frames and a speaker cache of older frames
// chosen so that every speaker slot stays represented. Frames are encoder
// frames of 80 ms.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "speech/sortformer_stream/array.hpp"

namespace core::speech::sortformer_stream {

inline constexpr std::size_t SPEAKERS = 8;
inline constexpr std::size_t EMBED_DIM = 512;

// All counted in encoder frames.
struct StreamingConfig {
  std::uint64_t chunk_len = 340;
  std::uint64_t right_context = 40;
  std::uint64_t fifo_len = 40;
  std::uint64_t spkcache_update_period = 300;
  std::uint64_t spkcache_len = 264;
  bool operator==(const StreamingConfig&) const = default;
};

struct Memory {
  Array3 spkcache = Array3::empty(EMBED_DIM);   // (1, S, 512)
  std::optional<Array3> spkcache_preds;          // (1, S, 8), from the first compression on
  Array3 fifo = Array3::empty(EMBED_DIM);       // (1, F, 512), oldest first
  Array3 fifo_preds = Array3::empty(SPEAKERS);  // (1, F, 8)
};

// After one model run: the chunk's frames join the FIFO, the overflow moves
// into the cache, and the cache is compressed back to spkcache_len frames.
// Returns the chunk's 10 ms probabilities (8·c rows, 8 columns). The caller
// checks the shapes first: preds80 has at least S + F + c rows of 8, preds10
// eight times as many, embs at least c rows of 512.
Array2 update_state(Memory& memory, const StreamingConfig& config, std::span<const float> silence_embedding,
                    const Array3& preds80, const Array3& preds10, const Array3& embs, std::size_t S, std::size_t F,
                    std::size_t n);

// The chunk's frames that count: min(ceil(n / 8), chunk_len).
std::size_t counted_frames(std::size_t n, std::uint64_t chunk_len);

// Scores (frames × 8): adds scale·ln 2 to each slot's n best finite scores
// (stable: equal scores keep frame order).
void boost_topk_scores(Array2& scores, std::size_t n, float scale);

// The K kept entries of the padded scores ((S' + 1) × 8, the last row the
// silence row) as (frame, silence) in cache order: grouped by slot, frames in
// time order, a silence slot wherever the silence row or a disabled score won.
std::vector<std::pair<std::size_t, bool>> get_topk_indices(const Array2& padded, std::size_t K);

}  // namespace core::speech::sortformer_stream
