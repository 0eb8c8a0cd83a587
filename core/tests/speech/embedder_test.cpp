/*
 * Runs the speaker embedder on spoken clips and compares the vectors it returns by their dot
 * product. The clips come from the shared speech fixtures, which keep them per process, so asking
 * twice for the same words and voice gives the same samples. The remaining tests cover the edges:
 * input too short to embed, scaling a vector of zeros, and model files that are absent or of the
 * wrong kind.
 */
#include "speech/embedder.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "fixtures.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::speech::SpeechError;
using core::speech::embedder::Embedder;

// Sums in double to keep rounding small. For unit vectors this is the cosine of the angle between
// them, 1 for the same direction. b must be at least as long as a.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

const char* const WORDS = "The quarterly numbers look better than we expected.";

TEST(Embedder, UnitVectorsTheSameForTheSameVoiceAndApartForAnother) {
  auto embedder = Embedder::create(speech_test::embedder_model(), 0);  // 0 threads runs on 1
  ASSERT_TRUE(embedder) << embedder.error().message();
  EXPECT_EQ(embedder->dim(), 32u);
  const auto a = embedder->embed(speech_test::spoken(WORDS, "en"));
  const auto again = embedder->embed(speech_test::spoken(WORDS, "en"));
  const auto other = embedder->embed(speech_test::spoken(WORDS, "en+f3"));
  ASSERT_TRUE(a && again && other);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NEAR(dot(*a, *a), 1.0, 1e-5);
  EXPECT_NEAR(dot(*other, *other), 1.0, 1e-5);
  // Exact equality, with no tolerance: the same samples through the same embedder must give the
  // same bits.
  EXPECT_EQ(*a, *again);
  EXPECT_LT(dot(*a, *other), 0.9);
}

TEST(Embedder, InputTooShortGivesNothing) {
  auto embedder = Embedder::create(speech_test::embedder_model(), 1);
  ASSERT_TRUE(embedder);
  const std::vector<float> one(1, 0.1f);
  EXPECT_FALSE(embedder->embed({}));
  EXPECT_FALSE(embedder->embed(one));
}

TEST(Embedder, NormaliseLeavesAZeroVectorAlone) {
  std::vector<float> zero(4, 0.0f);
  core::speech::embedder::normalise(zero);
  EXPECT_EQ(zero, std::vector<float>(4, 0.0f));
  std::vector<float> v{3.0f, 4.0f};
  // The length of (3, 4) is 5, which gives 0.6 and 0.8. A zero vector has length 0, and dividing
  // by that would fill it with NaN.
  core::speech::embedder::normalise(v);
  EXPECT_EQ(v, (std::vector<float>{0.6f, 0.8f}));
}

TEST(Embedder, ModelErrors) {
  auto missing = Embedder::create("/nonexistent/voice.onnx", 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().as<SpeechError::Missing>());
  test_support::TempDir tmp("embedder");
  // A recogniser's encoder is no embedding model: the library would end the
  // process; the extractor is refused instead.
  std::filesystem::copy_file(speech_test::offline_files().encoder, tmp / "voice.onnx");
  auto wrong = Embedder::create(tmp / "voice.onnx", 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "could not load the speaker embedding extractor");
  EXPECT_EQ(wrong.error().cause().chain(), "speech.embedder.cannot_load");
}

}  // namespace
