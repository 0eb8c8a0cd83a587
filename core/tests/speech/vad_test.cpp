/*
 * Checks the voice activity detector against audio whose contents are known: a spoken clip set
 * between silences, pure silence, faint noise, and no audio at all. One helper plays a recording
 * through the detector and gathers its segments; another finds by loudness where the clip sounds,
 * which gives positions to compare them with. Model loading is checked by exact error texts.
 */
#include "speech/vad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fixtures.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::speech::SpeechError;
using core::speech::VadSettings;
using core::speech::vad::Vad;
using core::speech::vad::VadSegment;

constexpr std::size_t SECOND = 16000;

// Feeds whole windows, as the segmenter does, then flushes.
std::vector<VadSegment> segments_of(Vad& vad, const std::vector<float>& audio, bool* detected = nullptr) {
  std::vector<VadSegment> out;
  // A tail shorter than 512 samples is not fed: of 80000 samples, 156 windows cover 79872 and the
  // last 128 are left out. Adding to `at`, not subtracting from the size, keeps a shorter input
  // from wrapping around.
  for (std::size_t at = 0; at + 512 <= audio.size(); at += 512) {
    vad.accept(std::span<const float>(audio).subspan(at, 512));
    // Asked after each window and never cleared, so speech that is over before the audio ends
    // still counts.
    if (detected && vad.detected()) *detected = true;
    for (auto& s : vad.drain()) out.push_back(std::move(s));
  }
  vad.flush();
  for (auto& s : vad.drain()) out.push_back(std::move(s));
  return out;
}

// Where the spoken sound starts and ends in the clip.
std::pair<std::size_t, std::size_t> sounding(const std::vector<float>& clip) {
  // Zero also stands for nothing loud found yet; a clip that stays under the threshold gives {0,
  // 0}.
  std::size_t first = 0, last = 0;
  for (std::size_t i = 0; i < clip.size(); ++i) {
    if (std::fabs(clip[i]) > 0.02f) {
      if (first == 0) first = i;
      last = i;
    }
  }
  return {first, last};
}

TEST(Vad, FindsSpeechWhereItWasSpoken) {
  auto vad = Vad::create(speech_test::silero(), VadSettings::live());
  ASSERT_TRUE(vad) << vad.error().message();
  const auto& clip = speech_test::a_sentence();
  ASSERT_FALSE(clip.empty());
  std::vector<float> audio(SECOND, 0.0f);
  audio.insert(audio.end(), clip.begin(), clip.end());
  audio.insert(audio.end(), 2 * SECOND, 0.0f);
  bool detected = false;
  const auto found = segments_of(*vad, audio, &detected);
  EXPECT_TRUE(detected);
  ASSERT_FALSE(found.empty());
  const auto [first, last] = sounding(clip);
  const auto start = static_cast<std::int64_t>(found.front().start);
  // Measured to the end of the last segment, so a pause that splits the sentence does not shorten
  // the span.
  const auto end = static_cast<std::int64_t>(found.back().start + found.back().samples.size());
  EXPECT_NEAR(start, static_cast<std::int64_t>(SECOND + first), 1600);  // within 100 ms
  EXPECT_NEAR(end, static_cast<std::int64_t>(SECOND + last), 1600 + 6400);  // plus the closing silence
  for (std::size_t i = 1; i < found.size(); ++i) EXPECT_GT(found[i].start, found[i - 1].start);
  // The samples are the detector's copy of what it was given.
  EXPECT_EQ(found.front().samples[800], audio[static_cast<std::size_t>(found.front().start) + 800]);
}

TEST(Vad, FindsNothingInSilenceOrQuietNoise) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.003f);
  std::vector<float> hiss(5 * SECOND);
  for (float& s : hiss) s = noise(rng);
  for (const auto& audio : {std::vector<float>(5 * SECOND, 0.0f), hiss}) {
    // Made anew for each recording, so nothing heard in the first can affect the second.
    auto vad = Vad::create(speech_test::silero(), VadSettings::live());
    ASSERT_TRUE(vad);
    bool detected = false;
    EXPECT_TRUE(segments_of(*vad, audio, &detected).empty());
    EXPECT_FALSE(detected);
  }
}

TEST(Vad, DrainOnAFreshDetectorIsEmpty) {
  auto vad = Vad::create(speech_test::silero(), VadSettings::live());
  ASSERT_TRUE(vad);
  EXPECT_TRUE(vad->drain().empty());
  EXPECT_FALSE(vad->detected());
}

TEST(Vad, ModelErrors) {
  auto missing = Vad::create("/nonexistent/silero.onnx", VadSettings::live());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "model file missing: /nonexistent/silero.onnx");
  test_support::TempDir tmp("vad");
  // The file exists and has bytes, so the failure comes from loading it, not from its absence.
  test_support::spill(tmp / "silero.onnx", std::string(4096, '\x11'));
  auto damaged = Vad::create(tmp / "silero.onnx", VadSettings::live());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "could not load the voice activity detector");
  EXPECT_EQ(damaged.error().cause().chain(), "speech.vad.cannot_load");
}

}  // namespace
