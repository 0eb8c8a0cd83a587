/*
 * Feeds hand-made model outputs to the code that updates the speaker cache and FIFO, so no model
 * is loaded. outputs() lays cache, FIFO and chunk frames end to end, and update_state() folds them
 * into a Memory. The cache and FIFO lengths passed in must be those the Memory holds at that
 * moment, so the test of several chunks reads them back after each step. The last test calls the
 * score boost and the top-k selection directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>

#include "speech/sortformer_stream/cache.hpp"

namespace {

using namespace core::speech::sortformer_stream;

// Model outputs for S cache, F FIFO and c chunk frames: frame t's embedding
// holds t + base everywhere; its probabilities are given per frame.
struct Outputs {
  // preds80 has one row for each cache, FIFO and chunk frame, and preds10 eight rows for each of
  // them. embs covers only the c chunk frames.
  Array3 preds80, preds10, embs;
};
Outputs outputs(std::size_t S, std::size_t F, std::size_t c, float base, const std::vector<std::array<float, 8>>& p) {
  Outputs o{{1, S + F + c, 8, {}}, {1, 8 * (S + F + c), 8, {}}, {1, c, EMBED_DIM, {}}};
  for (std::size_t t = 0; t < S + F + c; ++t) {
    // The pattern is counted from the first cache frame, not from the first chunk frame, and
    // repeats when it is shorter than the frames.
    const auto& row = p[t % p.size()];
    o.preds80.values.insert(o.preds80.values.end(), row.begin(), row.end());
    for (int j = 0; j < 8; ++j) o.preds10.values.insert(o.preds10.values.end(), row.begin(), row.end());
  }
  for (std::size_t t = 0; t < c; ++t) o.embs.values.insert(o.embs.values.end(), EMBED_DIM, base + static_cast<float>(t));
  return o;
}

// outputs() is never given a negative base here, so -7 tells a silence row from a real frame.
const std::vector<float> SILENCE(EMBED_DIM, -7.0f);

TEST(SortformerCache, ShortChunksOnlyFillTheFifo) {
  Memory m;
  const StreamingConfig config{.chunk_len = 4, .fifo_len = 8, .spkcache_update_period = 4, .spkcache_len = 16};
  auto o = outputs(0, 0, 4, 0.0f, {{0.9f, 0.1f}});
  // The last argument, 30, is less than 4 * 8 = 32, yet all 32 rows come back.
  const Array2 rows = update_state(m, config, SILENCE, o.preds80, o.preds10, o.embs, 0, 0, 30);
  EXPECT_EQ(rows.rows, 32u);
  EXPECT_EQ(m.fifo.d1, 4u);
  EXPECT_EQ(m.fifo_preds.d1, 4u);
  EXPECT_EQ(m.spkcache.d1, 0u);
  EXPECT_FALSE(m.spkcache_preds);
}

TEST(SortformerCache, CompressionKeepsTheCacheAtItsLength) {
  Memory m;
  const StreamingConfig config{.chunk_len = 40, .fifo_len = 4, .spkcache_update_period = 20, .spkcache_len = 24};
  // Frames alternate: slot 0 clearly alone, slot 1 clearly alone, nobody above 0.5.
  const std::vector<std::array<float, 8>> pattern{{0.95f}, {0.0f, 0.9f}, {0.4f, 0.4f}};
  std::size_t S = 0, F = 0;
  for (int chunk = 0; chunk < 4; ++chunk) {
    auto o = outputs(S, F, 40, 1000.0f * static_cast<float>(chunk), pattern);
    update_state(m, config, SILENCE, o.preds80, o.preds10, o.embs, S, F, 320);
    // The next outputs must cover exactly the frames now held, so both lengths are taken from the
    // Memory.
    S = m.spkcache.d1;
    F = m.fifo.d1;
    EXPECT_LE(F, config.fifo_len);
    ASSERT_EQ(S, 24u);
    ASSERT_TRUE(m.spkcache_preds);
    std::size_t silent = 0;
    for (std::size_t j = 0; j < S; ++j) {
      const auto p = m.spkcache_preds->row(j);
      if (std::ranges::all_of(p, [](float v) { return v == 0.0f; })) {
        ++silent;
        EXPECT_EQ(m.spkcache.row(j)[0], -7.0f);
      } else {
        // A frame where no slot exceeds 0.5 is never kept.
        EXPECT_TRUE(std::ranges::any_of(p, [](float v) { return v > 0.5f; }));
      }
    }
    // Eight is one silence row for each of the eight speaker slots.
    EXPECT_GE(silent, 8u);
  }
}

TEST(SortformerCache, SmallCacheKeepsItsOldestFrames) {
  Memory m;
  const StreamingConfig config{.chunk_len = 20, .fifo_len = 0, .spkcache_update_period = 0, .spkcache_len = 8};
  auto o = outputs(0, 0, 20, 0.0f, {{0.9f}});
  update_state(m, config, SILENCE, o.preds80, o.preds10, o.embs, 0, 0, 160);
  ASSERT_EQ(m.spkcache.d1, 8u);
  // With a base of 0 an embedding's value is its frame number, so this shows frames 0 to 7 of the
  // 20 kept in order.
  for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(m.spkcache.row(j)[0], static_cast<float>(j));
  EXPECT_EQ(m.spkcache_preds->d1, 8u);
}

TEST(SortformerCache, EqualScoresKeepFrameOrder) {
  // Three frames of equal score for slot 0; only two boosts.
  Array2 scores{3, 8, std::vector<float>(24, -std::numeric_limits<float>::infinity())};
  for (std::size_t t = 0; t < 3; ++t) scores.row(t)[0] = 1.0f;
  // Ties go to the earlier frame: 0 and 1 are raised and 2 stays at 1.0. Slots at minus infinity
  // must stay there.
  boost_topk_scores(scores, 2, 1.0f);
  EXPECT_GT(scores.row(0)[0], 1.0f);
  EXPECT_GT(scores.row(1)[0], 1.0f);
  EXPECT_EQ(scores.row(2)[0], 1.0f);
  EXPECT_EQ(scores.row(0)[1], -std::numeric_limits<float>::infinity());

  Array2 padded{4, 8, std::vector<float>(32, -std::numeric_limits<float>::infinity())};
  for (std::size_t t = 0; t < 3; ++t) padded.row(t)[0] = 1.0f;
  // The infinite last row plays the silence padding, whose eight entries outrank every real score.
  for (float& v : padded.row(3)) v = std::numeric_limits<float>::infinity();
  const auto kept = get_topk_indices(padded, 10);
  // Eight silence-row entries, then the earlier of the equal frames.
  ASSERT_EQ(kept.size(), 10u);
  // Entries are chosen by score but returned in frame order, so frames 0 and 1 come before the
  // silence entries that outrank them.
  EXPECT_EQ(kept[0], (std::pair<std::size_t, bool>{0, false}));
  EXPECT_EQ(kept[1], (std::pair<std::size_t, bool>{1, false}));
  EXPECT_TRUE(kept[2].second);
  EXPECT_EQ(std::ranges::count_if(kept, [](auto k) { return k.second; }), 8);
}

}  // namespace
