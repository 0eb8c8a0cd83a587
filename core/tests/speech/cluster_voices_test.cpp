/*
 * Checks how voice vectors are built for speaker labels from diarization turns and an opened
 * track, and how a time in seconds becomes a sample offset. The fixture puts two synthetic voices
 * one after the other in a single in-memory mic track, so a turn's times decide which voice it
 * covers. Each test hands its turns and the shared settings to a ClusterVoices and then asks for
 * labels. The settings point into the fixture and count their callback in pace_, which shows how
 * often the work passes through it.
 */
#include "speech/cluster_voices.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::contract::session::DiarizationSegment;
using core::contract::session::Track;
using core::speech::ClusterVoices;
using core::speech::OpenedTrack;
using core::speech::VoiceSettings;

// A track held in memory.
class Held final : public core::audio::track::Samples {
 public:
  explicit Held(std::vector<float> samples) : samples_(std::move(samples)) {}
  std::uint64_t len() const override { return samples_.size(); }
  // Appends to out and keeps what is already there. The end is cut to the track's length first, so
  // a range that starts past the end adds nothing and no iterator is formed outside the vector.
  void read_into(std::uint64_t from, std::uint64_t to, std::vector<float>& out) const override {
    to = std::min<std::uint64_t>(to, samples_.size());
    if (from < to) out.insert(out.end(), samples_.begin() + static_cast<std::ptrdiff_t>(from), samples_.begin() + static_cast<std::ptrdiff_t>(to));
  }

 private:
  std::vector<float> samples_;
};

struct CountingPace {
  int calls = 0;
};

// Two voices, one after the other, 4 s each.
std::vector<float> two_voices() {
  const char* words = "We will ship the new release next week after the review.";
  std::vector<float> out;
  for (const char* voice : {"en", "en+f3"}) {
    // A copy, since spoken returns a reference into its per-process cache and the resize below
    // must not change that.
    auto clip = speech_test::spoken(words, voice);
    // Cuts or pads with silence to 64000 samples, so the second voice starts at exactly 4 s
    // whatever the length of the speech.
    clip.resize(4 * 16000, 0.0f);
    out.insert(out.end(), clip.begin(), clip.end());
  }
  return out;
}

class ClusterVoicesTest : public ::testing::Test {
 protected:
  void SetUp() override { models_.speaker = speech_test::embedder_model(); }
  core::models::roles::ModelSet models_;
  CountingPace pace_;
  // Holds pointers to models_ and pace_ through this, so a test may still change models_.speaker
  // after the settings are made.
  VoiceSettings settings_{&models_, 0, [this] { ++pace_.calls; }};
  Held mic_{two_voices()};
  // Points at mic_, which has to be declared before it and live as long.
  std::vector<OpenedTrack> tracks_{{Track::mic, &mic_}};
};

TEST(SampleAt, TruncatesAndClamps) {
  EXPECT_EQ(core::speech::sample_at(1.23456), 19752u);  // 19752.96, not rounded
  EXPECT_EQ(core::speech::sample_at(-0.5), 0u);
  EXPECT_EQ(core::speech::sample_at(std::nan("")), 0u);
  EXPECT_EQ(core::speech::sample_at(1e300), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ClusterVoicesTest, TurnsAreSummedByDurationIntoAUnitVector) {
  // For mic-0, 0.5 to 1.5 s lies in the first voice and 4.5 to 7.5 s in the second. The
  // overlapping mic-1 turn must not get into the sum.
  const std::vector<DiarizationSegment> turns{{0.5, 1.5, "mic-0"}, {4.5, 7.5, "mic-0"}, {1.0, 3.0, "mic-1"}};
  ClusterVoices voices(settings_, turns, tracks_);
  auto got = voices.voice("mic-0");
  ASSERT_TRUE(got);
  auto embedder = core::speech::embedder::Embedder::create(models_.speaker, 1);
  ASSERT_TRUE(embedder);
  const auto a = *embedder->embed(mic_.read_range(8000, 24000));
  const auto b = *embedder->embed(mic_.read_range(72000, 120000));
  std::vector<float> want(a.size());
  double norm = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The weights are the turns' lengths, 1 s and 3 s. Their common scale drops out when the sum
    // is divided by its norm.
    want[i] = a[i] + 3 * b[i];
    norm += static_cast<double>(want[i]) * want[i];
  }
  ASSERT_EQ(got->size(), a.size());
  double length = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR((*got)[i], want[i] / std::sqrt(norm), 1e-5);
    length += static_cast<double>((*got)[i]) * (*got)[i];
  }
  EXPECT_NEAR(length, 1.0, 1e-5);
  EXPECT_FALSE(voices.embedder_failed());
  EXPECT_EQ(pace_.calls, 1);
}

TEST_F(ClusterVoicesTest, LabelsWithoutUsableTurnsGiveNothing) {
  const std::vector<DiarizationSegment> turns{
      {9.0, 12.0, "mic-0"},      // wholly past the end of the track
      {1.0, 2.0, "system-2"},    // no system track was opened
      {1.0, 2.0, "mic"},         // no dash
      {2.0, 1.0, "mic-3"},       // ends before it starts
  };
  ClusterVoices voices(settings_, turns, tracks_);
  // The last two labels, Mic-3 and mic-9, occur in no turn; the first of them also shows that case
  // matters.
  for (const char* label : {"mic-0", "system-2", "mic", "mic-3", "Mic-3", "mic-9"}) {
    EXPECT_FALSE(voices.voice(label)) << label;
  }
  EXPECT_EQ(pace_.calls, 6);  // once for every call, also those that give nothing
  EXPECT_FALSE(ClusterVoices(settings_, {}, tracks_).voice("mic-0"));
}

TEST_F(ClusterVoicesTest, AnEmbedderThatCannotBeMadeIsNotTriedAgain) {
  test_support::TempDir tmp("voices");
  models_.speaker = tmp / "voice.onnx";  // not there yet
  const std::vector<DiarizationSegment> turns{{0.5, 1.5, "mic-0"}};
  ClusterVoices voices(settings_, turns, tracks_);
  EXPECT_FALSE(voices.voice("mic-0"));
  EXPECT_TRUE(voices.embedder_failed());
  // From here a second attempt to load would succeed, so the empty answer below shows that the
  // first failure is remembered.
  std::filesystem::copy_file(speech_test::embedder_model(), models_.speaker);
  EXPECT_FALSE(voices.voice("mic-0"));  // the model is not loaded a second time
  EXPECT_TRUE(voices.embedder_failed());
  EXPECT_EQ(pace_.calls, 2);
}

}  // namespace
