/*
 * Keeps the diarizer's memory of past voices within bounds. After a model run update_state appends
 * the chunk's frames to the FIFO, moves the oldest into the speaker cache once the FIFO is too
 * long, and has the cache cut back once that exceeds its limit. For this compress scores every
 * frame for every slot, raises the best with boost_topk_scores and lets get_topk_indices choose.
 * Embeddings and stored probabilities are cut and appended in step, so their rows keep matching.
 */
#include "speech/sortformer_stream/cache.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

namespace core::speech::sortformer_stream {

namespace {

constexpr float LN2 = 0.6931472f;
constexpr float NEG_INF = -std::numeric_limits<float>::infinity();
constexpr float POS_INF = std::numeric_limits<float>::infinity();

// Compresses the cache (S' frames, S' > K ≥ 16) to K frames.
void compress(Memory& m, std::size_t K, std::span<const float> silence) {
  const Array3& preds = *m.spkcache_preds;
  const std::size_t frames = preds.d1;
  // One of each slot's K / 8 places goes to silence, the rest to speech: K = 264 leaves k = 32.
  const std::size_t k = K / SPEAKERS - 1;

  Array2 scores{frames, SPEAKERS, std::vector<float>(frames * SPEAKERS)};
  for (std::size_t t = 0; t < frames; ++t) {
    const auto p = preds.row(t);
    float sum = 0.0f;
    for (std::size_t s = 0; s < SPEAKERS; ++s) sum += std::log(std::max(1.0f - p[s], 0.25f));
    for (std::size_t s = 0; s < SPEAKERS; ++s) {
      // Swaps the slot's own ln(1 - p) in the sum for ln p, so a slot that speaks alone scores
      // highest. With p = 1 here and 0 elsewhere the score is ln 2, about 0.69; a second slot at 1
      // lowers it to about -0.69.
      scores.row(t)[s] = sum + (std::log(std::max(p[s], 0.25f)) - std::log(std::max(1.0f - p[s], 0.25f))) + LN2;
    }
  }
  std::array<std::size_t, SPEAKERS> positive{};
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t s = 0; s < SPEAKERS; ++s) positive[s] += scores.row(t)[s] > 0.0f ? 1 : 0;
  }
  const std::size_t enough = k / 2;  // floor(k × 0.5)
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t s = 0; s < SPEAKERS; ++s) {
      float& score = scores.row(t)[s];
      // Drops frames where the slot is not active, and overlapped ones (score not above 0) once it
      // has enough clear frames. Minus infinity survives the additions below.
      if (preds.row(t)[s] <= 0.5f || (score <= 0.0f && positive[s] >= enough)) score = NEG_INF;
    }
  }
  // The newest frames, beyond the first K, win ties with older ones.
  for (std::size_t t = K; t < frames; ++t) {
    for (float& score : scores.row(t)) score += 0.05f;
  }
  boost_topk_scores(scores, static_cast<std::size_t>(static_cast<float>(k) * 0.75f), 2.0f);
  // For k = 32 the 24 best have gained 2 ln 2; now the 48 best, those 24 among them, gain ln 2
  // more.
  boost_topk_scores(scores, static_cast<std::size_t>(static_cast<float>(k) * 1.5f), 1.0f);

  // One further row of plus infinity outranks every frame, so each slot gets exactly one silence
  // entry.
  scores.values.insert(scores.values.end(), SPEAKERS, POS_INF);
  ++scores.rows;
  const auto kept = get_topk_indices(scores, K);

  Array3 cache{1, K, EMBED_DIM, std::vector<float>(K * EMBED_DIM)};
  Array3 cache_preds{1, K, SPEAKERS, std::vector<float>(K * SPEAKERS, 0.0f)};
  for (std::size_t j = 0; j < K; ++j) {
    const auto [frame, is_silence] = kept[j];
    // Tested before frame is used: for the silence row it lies one past the cache's last frame.
    // Silence entries keep zero probabilities.
    if (is_silence) {
      std::copy(silence.begin(), silence.end(), cache.row(j).begin());
    } else {
      std::ranges::copy(m.spkcache.row(frame), cache.row(j).begin());
      std::ranges::copy(preds.row(frame), cache_preds.row(j).begin());
    }
  }
  // Replaced only after the copying, since preds refers to the old probabilities.
  m.spkcache = std::move(cache);
  m.spkcache_preds = std::move(cache_preds);
}

}  // namespace

std::size_t counted_frames(std::size_t n, std::uint64_t chunk_len) {
  // Leaves out the right context: 3040 features are 380 frames, of which 340 count by default. A
  // partial frame counts whole, so 281 features give 36.
  return static_cast<std::size_t>(std::min<std::uint64_t>((n + 7) / 8, chunk_len));
}

void boost_topk_scores(Array2& scores, std::size_t n, float scale) {
  const float bonus = scale * LN2;
  std::vector<std::size_t> order(scores.rows);
  for (std::size_t s = 0; s < scores.cols; ++s) {
    std::iota(order.begin(), order.end(), 0);
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return scores.row(a)[s] > scores.row(b)[s]; });
    for (std::size_t i = 0; i < std::min(n, order.size()); ++i) {
      float& score = scores.row(order[i])[s];
      if (score != NEG_INF) score += bonus;
    }
  }
}

std::vector<std::pair<std::size_t, bool>> get_topk_indices(const Array2& padded, std::size_t K) {
  const std::size_t rows = padded.rows;  // S' + 1
  const std::size_t total = rows * padded.cols;
  // Flattened slot by slot: index s·rows + t.
  auto score_of = [&](std::size_t index) { return padded.row(index % rows)[index / rows]; };
  std::vector<std::size_t> order(total);
  std::iota(order.begin(), order.end(), 0);
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return score_of(a) > score_of(b); });
  order.resize(std::min(K, total));
  // A disabled score that was taken becomes a silence slot after all others.
  constexpr std::size_t DISABLED = std::numeric_limits<std::size_t>::max();
  for (std::size_t& index : order) {
    if (score_of(index) == NEG_INF) index = DISABLED;
  }
  // Back from score order to slot and time order. The silence row has the highest index of its
  // slot and so closes that slot's group.
  std::ranges::sort(order);
  std::vector<std::pair<std::size_t, bool>> out;
  out.reserve(order.size());
  for (std::size_t index : order) {
    if (index == DISABLED) {
      out.emplace_back(0, true);
    } else {
      const std::size_t frame = index % rows;
      out.emplace_back(frame, frame == rows - 1);
    }
  }
  return out;
}

Array2 update_state(Memory& m, const StreamingConfig& config, std::span<const float> silence, const Array3& preds80,
                    const Array3& preds10, const Array3& embs, std::size_t S, std::size_t F, std::size_t n) {
  const std::size_t c = counted_frames(n, config.chunk_len);
  Array2 result{8 * c, SPEAKERS, {}};
  const auto from = preds10.values.begin() + static_cast<std::ptrdiff_t>(8 * (S + F) * SPEAKERS);
  result.values.assign(from, from + static_cast<std::ptrdiff_t>(8 * c * SPEAKERS));

  const Array3 chunk_preds = preds80.rows(S + F, S + F + c);
  m.fifo.append(embs.rows(0, c));
  // The older FIFO frames take this run's probabilities in place of those from earlier runs.
  m.fifo_preds = preds80.rows(S, S + F);
  m.fifo_preds.append(chunk_preds);

  const std::size_t fifo_now = m.fifo.d1;
  if (fifo_now <= config.fifo_len) return result;

  const std::uint64_t over = fifo_now - config.fifo_len;
  // By default a FIFO of 40 plus 340 new frames is 380: 340 are over, so 340 move and 40 stay.
  // After a short chunk of 5 the period of 300 wins and all 45 move.
  const std::size_t pop = static_cast<std::size_t>(
      std::min<std::uint64_t>(fifo_now, std::max<std::uint64_t>(config.spkcache_update_period, over)));
  const Array3 popped = m.fifo.rows(0, pop);
  const Array3 popped_preds = m.fifo_preds.rows(0, pop);
  m.fifo.drop_front(pop);
  m.fifo_preds.drop_front(pop);
  m.spkcache.append(popped);
  if (m.spkcache_preds) m.spkcache_preds->append(popped_preds);

  const std::size_t K = static_cast<std::size_t>(config.spkcache_len);
  if (m.spkcache.d1 <= K) return result;
  if (!m.spkcache_preds) {
    // First overflow: the cache held S frames when the model ran, and the first S rows describe
    // them. Later runs keep the stored probabilities.
    m.spkcache_preds = preds80.rows(0, S);
    m.spkcache_preds->append(popped_preds);
  }
  // Below 16 no place would be left for speech beside each slot's silence entry, so the oldest K
  // frames are kept.
  if (K < 16) {
    m.spkcache = m.spkcache.rows(0, K);
    m.spkcache_preds = m.spkcache_preds->rows(0, K);
  } else {
    compress(m, K, silence);
  }
  return result;
}

}  // namespace core::speech::sortformer_stream
