// Choosing between live capture and a replay, and the tone self-test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "audio/wav.hpp"
#include "capture.hpp"
#include "capture/pulse/tone.hpp"
#include "capture/sound_server.hpp"

using namespace core::capture;
using namespace std::chrono_literals;

namespace {
// Points into e, so the error must outlive the result. Null when the error is of another kind,
// which is why tests assert it before reading step.
const CaptureError::OsRefused* refused(const CaptureError& e) { return std::get_if<CaptureError::OsRefused>(&e.value()); }
}  // namespace

TEST(CaptureChoice, AnEmptyReplayValueMeansLiveCaptureButStillCountsAsReplaying) {
  // No socket exists at this path, so live capture fails at connecting and never reaches the
  // machine's own sound server.
  test_support::TempDir dir("choice");
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str(), 1);
  ::setenv("QUORVEL_CAPTURE_REPLAY", "", 1);
  // Being set is enough for replaying(), even with an empty value, while open() still goes live,
  // as the connect error below shows.
  EXPECT_TRUE(replaying());
  EXPECT_EQ(replay_read_delay(Which::mic), std::nullopt);
  EXPECT_TRUE(cancels_echo());
  EXPECT_EQ(standing(Which::mic), Standing::cannot_check);
  EXPECT_EQ(ask(Which::system), Standing::cannot_check);
  auto live = open({1s, true, false});
  ASSERT_FALSE(live);
  ASSERT_TRUE(refused(live.error()));
  EXPECT_EQ(refused(live.error())->step, step::connect);
  EXPECT_EQ(live.error().track(), Which::mic);

  ::unsetenv("QUORVEL_CAPTURE_REPLAY");
  EXPECT_FALSE(replaying());

  const auto wav = dir / "mic.wav";
  ASSERT_TRUE(core::audio::write_wav(wav, std::vector<float>(3200, 0.25f)));
  ::setenv("QUORVEL_CAPTURE_REPLAY", (wav.string() + "#permission=denied#slow-read=0.2#echo-cancel=off").c_str(), 1);
  EXPECT_EQ(standing(Which::mic), Standing::denied);
  // The value has one item, which belongs to the mic; the system track has no entry and so counts
  // as granted.
  EXPECT_EQ(standing(Which::system), Standing::granted);
  EXPECT_EQ(replay_read_delay(Which::mic), 200ms);
  EXPECT_FALSE(cancels_echo());
  ::setenv("QUORVEL_CAPTURE_REPLAY", wav.string().c_str(), 1);
  // Both tracks are asked for, but only the one with a replay file is opened.
  auto replay = open({1s, true, true});
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_EQ((*replay)->tracks(), std::vector<Which>{Which::mic});
  Polled p = (*replay)->poll(100ms);
  ASSERT_FALSE(p.blocks.empty());
  EXPECT_NEAR(p.blocks.front().samples.front(), 0.25f, 1e-4);
  ::unsetenv("QUORVEL_CAPTURE_REPLAY");
}

TEST(ToneSelfTest, TheToneIsHeardOnItsOwnOutputAndNeverOnTheRealOne) {
  test_support::SoundServer sound;
  const auto modules_before = sound.pactl_out({"list", "short", "modules"});
  // The system track is opened before the tone plays; opened later, it would prove nothing by
  // being silent.
  auto c = open({2s, false, true});
  ASSERT_TRUE(c) << c.error().message();

  auto level = hear_a_tone(sound.dir().path());
  ASSERT_TRUE(level) << level.error().message();
  // The bounds sit around the tone's amplitude of 0.001.
  EXPECT_GT(*level, 0.0007f);
  EXPECT_LT(*level, 0.0015f);
  auto written = core::audio::read_wav(sound.dir() / "tone.wav");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->samples.size(), 16000u);
  EXPECT_EQ(sound.pactl_out({"list", "short", "modules"}), modules_before);  // its output is gone again

  // The recording's system track heard none of it.
  float loudest = 0;
  // Drains what was captured meanwhile, until a 10 ms poll brings no block.
  for (;;) {
    Polled p = (*c)->poll(10ms);
    if (p.blocks.empty()) break;
    for (const auto& b : p.blocks)
      for (float s : b.samples) loudest = std::max(loudest, std::fabs(s));
  }
  EXPECT_EQ(loudest, 0.0f);
}

TEST(ToneSelfTest, AFolderThatCannotBeWrittenFailsBeforeAnythingPlays) {
  test_support::SoundServer sound;
  const auto modules_before = sound.pactl_out({"list", "short", "modules"});
  auto level = hear_a_tone(sound.dir() / "no" / "such" / "folder");
  ASSERT_FALSE(level);
  ASSERT_TRUE(refused(level.error()));
  EXPECT_EQ(refused(level.error())->step, step::tone);
  EXPECT_NE(level.error().message().find("tone.wav: "), std::string::npos);
  // An unchanged module list shows that no output was left behind by the failed attempt.
  EXPECT_EQ(sound.pactl_out({"list", "short", "modules"}), modules_before);
}

TEST(ToneSelfTest, TheToneIsHalfASecondOfSilenceAThousandHertzAndSilence) {
  const auto t = pulse::tone();
  ASSERT_EQ(t.size(), 16000u);
  float head = 0, body = 0, tail = 0;
  for (std::size_t i = 0; i < 8000; ++i) head = std::max(head, std::fabs(t[i]));
  for (std::size_t i = 8000; i < 12800; ++i) body = std::max(body, std::fabs(t[i]));
  for (std::size_t i = 12800; i < 16000; ++i) tail = std::max(tail, std::fabs(t[i]));
  EXPECT_EQ(head, 0.0f);
  EXPECT_EQ(tail, 0.0f);
  EXPECT_NEAR(body, 0.001f, 1e-6);
  // Sample 8004 is four samples into the tone, a quarter of its period, where the sine peaks at
  // 0.001. This also fixes that the tone starts at phase zero on sample 8000.
  EXPECT_FLOAT_EQ(t[8004], std::sin(4.0f * 1000.0f * 2.0f * 3.14159265f / 16000.0f) * 0.001f);  // 1 kHz: period 16
}
