#include "audio/track.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "audio/encode.hpp"
#include "audio/wav.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace core::audio;
using core::audio::segments::Placed;
using core::contract::session::Track;

namespace {

class TrackAudioTest : public ::testing::Test {
 protected:
  // A 16 kHz mono file whose sample i is (i % 1000 + offset) / 32768.
  fs::path ramp(const std::string& name, std::size_t n, int offset) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>(i % 1000) + offset) / 32767.0f;
    EXPECT_TRUE(write_wav(tmp_ / name, v));
    return tmp_ / name;
  }
  static float at(std::size_t i, int offset) { return from_i16(static_cast<std::int16_t>(i % 1000 + offset)); }
  test_support::TempDir tmp_{"track"};
};

TEST_F(TrackAudioTest, GapsReadAsSilence) {
  std::vector<Placed> placed{{ramp("mic-1.wav", 16000, 1), 0, 16000, Track::mic},
                             {ramp("mic-2.wav", 16000, 2000), 32000, 48000, Track::mic}};
  auto t = track::TrackAudio::open(placed, tmp_ / "scratch");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->len(), 48000u);
  const track::Samples& s = *t;
  auto got = s.read_range(8000, 40000);
  ASSERT_EQ(got.size(), 32000u);
  for (std::size_t i = 0; i < 8000; ++i) ASSERT_EQ(got[i], at(8000 + i, 1)) << i;
  for (std::size_t i = 8000; i < 24000; ++i) ASSERT_EQ(got[i], 0.0f) << i;
  for (std::size_t i = 24000; i < 32000; ++i) ASSERT_EQ(got[i], at(i - 24000, 2000)) << i;

  EXPECT_TRUE(s.read_range(48000, 50000).empty());
  EXPECT_EQ(s.read_range(47990, 60000).size(), 10u);
  std::vector<float> out{7.0f};
  s.read_into(0, 2, out);  // appends
  EXPECT_EQ(out, (std::vector<float>{7.0f, at(0, 1), at(1, 1)}));
}

TEST_F(TrackAudioTest, LaterPartsWinAndUnsealedOnesAreSilent) {
  // An unsealed segment: samples on disk, but the header still says none.
  auto w = encode::open(tmp_.path(), "mic-3.wav");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->second.write(std::vector<float>(10000, 0.5f)));  // past the buffer: on disk
  std::vector<Placed> placed{{ramp("mic-1.wav", 2000, 1), 0, 2000, Track::mic},
                             {ramp("mic-2.wav", 1000, 5000), 500, 1500, Track::mic},
                             {tmp_ / "mic-3.wav", 2000, 4000, Track::mic}};
  auto t = track::TrackAudio::open(placed, tmp_ / "scratch");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->len(), 2000u);
  auto got = t->read_range(0, 2000);
  EXPECT_EQ(got[499], at(499, 1));
  EXPECT_EQ(got[500], at(0, 5000));
  EXPECT_EQ(got[1499], at(999, 5000));
  EXPECT_EQ(got[1500], at(1500, 1));
}

// A file cut short after the track opened it: its part ends where the file
// now ends, and a gap before a later part still reads as silence.
TEST_F(TrackAudioTest, AFileCutWhileItIsReadEndsItsPart) {
  std::vector<Placed> placed{{ramp("mic-1.wav", 16000, 1), 0, 16000, Track::mic},
                             {ramp("mic-2.wav", 16000, 2000), 20000, 36000, Track::mic}};
  auto t = track::TrackAudio::open(placed, tmp_ / "scratch");
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->len(), 36000u);
  ASSERT_EQ(t->read_range(30000, 30100).size(), 100u);

  // The last part loses all but its first 4,000 samples (and half of one more).
  fs::resize_file(placed[1].path, 44 + 4000 * 2 + 1);
  auto got = t->read_range(10000, 40000);
  ASSERT_EQ(got.size(), 14000u);
  EXPECT_EQ(got[5999], at(15999, 1));
  EXPECT_EQ(got[6000], 0.0f);
  EXPECT_EQ(got[10000], at(0, 2000));
  EXPECT_EQ(got[13999], at(3999, 2000));
  EXPECT_EQ(t->len(), 24000u);
  EXPECT_TRUE(t->read_range(24000, 36000).empty());

  // The first part cut too: the gap up to the second part's start stays silent.
  fs::resize_file(placed[0].path, 44 + 1000 * 2);
  got = t->read_range(0, 36000);
  ASSERT_EQ(got.size(), 24000u);
  EXPECT_EQ(got[999], at(999, 1));
  EXPECT_EQ(got[1000], 0.0f);
  EXPECT_EQ(got[20000], at(0, 2000));
  EXPECT_EQ(t->len(), 24000u);
}

TEST_F(TrackAudioTest, OtherShapesAreDecodedIntoTheScratchFolder) {
  // 44.1 kHz stereo: decoded once, then read like any part.
  std::string cmd = "ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=44100:duration=1' -ac 2 '" +
                    (tmp_ / "system-1.wav").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<Placed> placed{{tmp_ / "system-1.wav", 16000, 32000, Track::system}};
  auto t = track::TrackAudio::open(placed, tmp_ / "scratch");
  ASSERT_TRUE(t) << t.error();
  EXPECT_TRUE(fs::exists(tmp_ / "scratch" / "system-1.16k.wav"));
  EXPECT_NEAR(static_cast<double>(t->len()), 32000.0, 160.0);
  auto got = t->read_range(16000, 32000);
  float peak = 0;
  for (float x : got) peak = std::max(peak, std::abs(x));
  EXPECT_GT(peak, 0.05f);

  test_support::spill(tmp_ / "bad.wav", "not audio");
  std::vector<Placed> bad{{tmp_ / "bad.wav", 0, 100, Track::mic}};
  auto refused = track::TrackAudio::open(bad, tmp_ / "scratch");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with((tmp_ / "bad.wav").string() + " could not be decoded")) << refused.error();

  auto none = track::TrackAudio::open({}, tmp_ / "scratch");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_empty());
}

}  // namespace
