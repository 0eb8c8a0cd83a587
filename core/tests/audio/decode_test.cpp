/*
 * Checks the decoding of audio files to 16 kHz mono WAV, and the reading of lengths and encoder
 * delay from file headers. The Decode fixture has espeak-ng speak a sentence into a temporary
 * directory and ffmpeg turn it into the formats a test asks for, plus a reference resampling;
 * results are decoded into a scratch directory and compared with that reference. So make has to
 * run before reference, and espeak-ng, ffmpeg and ffprobe have to be installed. The Priming tests
 * need no tools, as they build their strings and MP4 boxes in memory.
 */
#include "audio/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/load.hpp"
#include "audio/priming.hpp"
#include "audio/wav.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace core::audio;
using core::audio::decode::DecodeError;

namespace {

// Runs a fixture-making command; its output is thrown away.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Pearson correlation of the common length at lag 0.
double correlation(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
  ma /= n, mb /= n;
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  // With no samples the means are 0/0, so the result is NaN; NaN > 0.99 is false, and an empty
  // decode fails the test instead of slipping through.
  return ab / std::sqrt(aa * bb);
}

struct Fixture {
  std::string file;
  int rate;  // stereo at this rate; 0: pictures only
  std::string codec;
};

class Decode : public ::testing::Test {
 protected:
  // Speech in each fixture's format, and its reference resampling to 16 kHz
  // mono, made by one run of ffmpeg (its start-up is the slow part).
  void make(const std::vector<Fixture>& fixtures) {
    run("espeak-ng -w " + q(speech()) + " 'The quick brown fox jumps over the lazy dog. The minutes follow.'");
    std::string cmd = "ffmpeg -v error -y -i " + q(speech());
    bool video = false;
    for (const auto& f : fixtures) video = video || f.rate == 0;
    // A second input of pictures only, for the video fixture (rate 0).
    if (video) cmd += " -f lavfi -t 1 -i testsrc=size=64x64:rate=10";
    cmd += " -map 0:a -ar 16000 -ac 1 -c:a pcm_s16le " + q(tmp_ / "ref.wav");
    for (const auto& f : fixtures) {
      if (f.rate == 0) cmd += " -map 1:v " + f.codec + " " + q(tmp_ / f.file);
      else cmd += " -map 0:a -ar " + std::to_string(f.rate) + " -ac 2 " + f.codec + " " + q(tmp_ / f.file);
    }
    run(cmd);
  }
  fs::path speech() const { return tmp_ / "speech.wav"; }
  // ASSERT cannot be used in a function that returns a value, so a failed read is recorded and
  // gives no samples, which correlation turns into NaN.
  std::vector<float> reference() {
    auto pcm = read_wav(tmp_ / "ref.wav");
    EXPECT_TRUE(pcm);
    return pcm ? pcm->samples : std::vector<float>{};
  }
  test_support::TempDir tmp_{"decode"};
  // Declared after tmp_, from which it is initialised. The directory is not made here; a test
  // relies on its absence to show that nothing was decoded.
  fs::path out_ = tmp_ / "scratch";
};

TEST_F(Decode, EveryFormatComesOutAs16kMonoInLineWithItsSource) {
  // AAC and MP3 encoders put a delay before the sound and the other formats here do not, so both
  // paths are covered. pcm.aiff and pcm.mov share a stem: both must come out as pcm.16k.wav, the
  // second with the first one's result already in place.
  const std::vector<Fixture> cases = {
      {"aac.m4a", 44100, "-c:a aac -b:a 128k"}, {"alac.m4a", 48000, "-c:a alac"},
      {"lame.mp3", 44100, "-c:a libmp3lame -b:a 192k"}, {"pcm.aiff", 48000, "-c:a pcm_s16be"},
      {"stereo.wav", 44100, "-c:a pcm_s16le"}, {"pcm.mov", 48000, "-c:a pcm_s24le"},
  };
  make(cases);
  const auto ref = reference();
  for (const auto& c : cases) {
    const fs::path in = tmp_ / c.file;
    auto out = decode::to_wav_16k_mono(in, out_);
    ASSERT_TRUE(out) << c.file << ": " << out.error().message();
    EXPECT_EQ(out->filename(), in.stem().string() + ".16k.wav");
    auto pcm = read_wav(*out);  // the 16 kHz mono form, or this fails
    ASSERT_TRUE(pcm) << c.file << ": " << pcm.error().message();
    const auto diff = static_cast<long>(pcm->samples.size()) - static_cast<long>(ref.size());
    // The resampler's flush runs a little past the end; never more than one 10 ms frame.
    EXPECT_LE(std::abs(diff), 160) << c.file << " has " << pcm->samples.size() << " samples for " << ref.size();
    // Priming dropped once, never twice: at lag 0 the decoded speech matches the source.
    EXPECT_GT(correlation(pcm->samples, ref), 0.99) << c.file;
  }
}

TEST_F(Decode, FilesWithoutAudioGiveTheirErrorAndLeaveNothing) {
  make({{"whole.m4a", 44100, "-c:a aac"}, {"whole.mp3", 44100, "-c:a libmp3lame"},
        {"video.mp4", 0, "-c:v mpeg4"}});
  // ffmpeg writes an MP4's moov index after the media data by default, so the first half of the
  // file has sound but nothing that says how to read it.
  const std::string whole = test_support::slurp(tmp_ / "whole.m4a");
  test_support::spill(tmp_ / "cut.m4a", whole.substr(0, whole.size() / 2));
  test_support::spill(tmp_ / "notes.m4a", "Minutes of the meeting, not audio at all.\n");
  test_support::spill(tmp_ / "empty.mp3", "");
  // Both lists name a file that does decode, so a success below would mean that the list had been
  // followed to another file.
  test_support::spill(tmp_ / "list.m3u8", "#EXTM3U\n#EXTINF:1,\n" + (tmp_ / "whole.m4a").string() + "\n");
  test_support::spill(tmp_ / "list.txt", "ffconcat version 1.0\nfile '" + (tmp_ / "whole.m4a").string() + "'\n");

  struct Case {
    std::string file;
    bool no_audio;  // else undecodable
  };
  for (const Case& c : {Case{"cut.m4a", false}, Case{"notes.m4a", false}, Case{"empty.mp3", false},
                        Case{"list.m3u8", false}, Case{"list.txt", false}, Case{"missing.m4a", false},
                        Case{"video.mp4", true}}) {
    auto out = decode::to_wav_16k_mono(tmp_ / c.file, out_);
    ASSERT_FALSE(out) << c.file;
    if (c.no_audio) {
      EXPECT_TRUE(std::holds_alternative<DecodeError::NoAudioTrack>(out.error().value())) << c.file;
      EXPECT_EQ(out.error().message(), (tmp_ / c.file).string() + " has no audio track");
      EXPECT_EQ(out.error().cause().chain(), "decode.no_audio_track");
    } else {
      EXPECT_TRUE(std::holds_alternative<DecodeError::Undecodable>(out.error().value())) << c.file;
      EXPECT_TRUE(out.error().message().starts_with((tmp_ / c.file).string() + " could not be decoded: "));
      EXPECT_TRUE(out.error().cause().chain().starts_with("decode.")) << out.error().cause().chain();
    }
    EXPECT_FALSE(fs::exists(out_ / decode::decoded_name(c.file))) << c.file;
  }
  EXPECT_EQ(decode::to_wav_16k_mono(tmp_ / "missing.m4a", out_).error().cause().chain(), "decode.not_found");
  // A damaged tail of an MP3 is skipped, not fatal.
  const std::string mp3 = test_support::slurp(tmp_ / "whole.mp3");
  // The filler byte 0x55 has no run of set bits, so it cannot pass for the eleven-bit sync that
  // starts an MP3 frame.
  test_support::spill(tmp_ / "cut.mp3", mp3.substr(0, mp3.size() / 2) + std::string(5000, '\x55'));
  auto half = decode::to_wav_16k_mono(tmp_ / "cut.mp3", out_);
  ASSERT_TRUE(half) << half.error().message();
  EXPECT_GT(read_wav(*half)->samples.size(), 16000u);
}

TEST_F(Decode, AChangeOfShapePartWayFails) {
  make({{"a.mp3", 44100, "-c:a libmp3lame"}, {"b.mp3", 48000, "-c:a libmp3lame"}});
  // MP3 is a plain run of frames, so two files joined end to end read as one stream whose rate
  // goes from 44100 to 48000 Hz at the seam.
  test_support::spill(tmp_ / "both.mp3", test_support::slurp(tmp_ / "a.mp3") + test_support::slurp(tmp_ / "b.mp3"));
  auto out = decode::to_wav_16k_mono(tmp_ / "both.mp3", out_);
  ASSERT_FALSE(out);
  ASSERT_TRUE(std::holds_alternative<DecodeError::Output>(out.error().value()));
  EXPECT_EQ(out.error().cause().chain(), "decode.shape_changed");
  EXPECT_TRUE(out.error().message().ends_with("the audio changed shape part way through: 2 channels at 48000 Hz, was 2 at 44100"))
      << out.error().message();
  // Good frames come before the seam, so a writer that stopped there without clearing up would
  // leave a short file that looks whole.
  EXPECT_FALSE(fs::exists(out_ / "both.16k.wav"));
}

TEST_F(Decode, LoadReadsOurFormAndDecodesTheRest) {
  make({{"stereo.wav", 44100, "-c:a pcm_s16le"}});
  const fs::path m = tmp_ / "stereo.wav";
  // The upper-case extension must not send a file already in the 16 kHz mono form through
  // decoding; the scratch directory staying absent proves it did not.
  auto own = tmp_ / "own.WAV";
  ASSERT_TRUE(write_wav(own, std::vector<float>(1600, 0.5f)));
  auto pcm = load(own, out_);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->path, own);
  EXPECT_FALSE(fs::exists(out_));

  pcm = load(m, out_);  // a .wav of another shape goes through decoding
  ASSERT_TRUE(pcm) << pcm.error().message();
  EXPECT_EQ(pcm->path, out_ / "stereo.16k.wav");
  EXPECT_GT(correlation(pcm->samples, reference()), 0.99);

  test_support::spill(tmp_ / "junk.wav", "not a wav");
  auto junk = load(tmp_ / "junk.wav", out_);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(std::holds_alternative<AudioError::Decode>(junk.error().value()));
  EXPECT_TRUE(junk.error().cause().chain().starts_with("decode."));
}

TEST_F(Decode, HeaderDurationWithoutDecoding) {
  make({{"a.m4a", 48000, "-c:a alac"}});
  auto d = decode::header_duration_s(tmp_ / "a.m4a");
  ASSERT_TRUE(d);
  EXPECT_NEAR(*d, reference().size() / 16000.0, 0.03);
  test_support::spill(tmp_ / "text.m4a", "hello");
  EXPECT_FALSE(decode::header_duration_s(tmp_ / "text.m4a"));
  // A leading dot starts no extension in std::filesystem, so the whole name is the stem; a path
  // with no file name at all falls back to "audio".
  EXPECT_EQ(decode::decoded_name(".hidden"), ".hidden.16k.wav");
  EXPECT_EQ(decode::decoded_name("/"), "audio.16k.wav");
}

// A WAV's length is read from its header without FFmpeg; it must be the one
// FFmpeg states, to the last bit, for every PCM shape. A file cut short
// still declares its whole length, which is not taken from it.
TEST_F(Decode, WavHeaderDurationIsTheOneFfmpegStates) {
  make({{"s16.wav", 44100, "-c:a pcm_s16le"},
        {"s24.wav", 48000, "-c:a pcm_s24le"},
        {"f32.wav", 22050, "-c:a pcm_f32le"},
        {"u8.wav", 8000, "-c:a pcm_u8"}});
  ASSERT_TRUE(write_wav(tmp_ / "own.wav", std::vector<float>(16001, 0.25f)));
  const auto whole = test_support::slurp(tmp_ / "s16.wav");
  // A stereo 16-bit frame has 4 bytes and 1001 is 250 * 4 + 1, so the cut falls inside a sample as
  // well as short of the declared length.
  test_support::spill(tmp_ / "cut.wav", whole.substr(0, whole.size() - 1001));
  for (const char* name : {"s16.wav", "s24.wav", "f32.wav", "u8.wav", "own.wav"}) {
    const fs::path file = tmp_ / name;
    std::FILE* p = ::popen(("ffprobe -v error -select_streams a -show_entries stream=sample_rate,duration_ts -of csv=p=0 " +
                            q(file)).c_str(), "r");
    ASSERT_NE(p, nullptr);
    long rate = 0, ticks = 0;
    // ffprobe prints the rate before the ticks, as in 44100,132300. The pipe is closed before the
    // ASSERT, which would return past it.
    const int read = std::fscanf(p, "%ld,%ld", &rate, &ticks);
    ::pclose(p);
    ASSERT_EQ(read, 2) << name;
    const auto got = decode::header_duration_s(file);
    ASSERT_TRUE(got) << name;
    // The reciprocal is taken first, as FFmpeg does when it turns a time base into a double; ticks
    // / rate can differ in the last bit, and EXPECT_EQ allows no slack.
    EXPECT_EQ(*got, static_cast<double>(ticks) * (1.0 / static_cast<double>(rate))) << name;
  }
  // Optionals are compared, so a shorter length and no length at all both pass.
  EXPECT_NE(decode::header_duration_s(tmp_ / "cut.wav"), decode::header_duration_s(tmp_ / "s16.wav"));
}

TEST(Priming, ITunSmpbGivesTheEncoderDelay) {
  // The second field is the delay in hex: 0x840 = 8 * 256 + 4 * 16 = 2112.
  EXPECT_EQ(priming::from_itunsmpb(" 00000000 00000840 000001CA 00000000000F0F3E"), 2112u);
  EXPECT_EQ(priming::from_itunsmpb("0 +ff"), 255u);
  EXPECT_EQ(priming::from_itunsmpb("0 FFFFFFFFFFFFFFFF"), 0xFFFFFFFFFFFFFFFFull);
  // In turn: no second field, an empty text, a sign without digits, a letter beyond f, and 2^64,
  // one more than fits in 64 bits.
  for (const char* bad : {"00000000", "", "0 +", "0 12g4", "0 10000000000000000"})
    EXPECT_FALSE(priming::from_itunsmpb(bad)) << bad;
}

// An MP4 box: size, type, payload.
std::string box(const std::string& type, const std::string& payload) {
  std::string s;
  const auto size = static_cast<std::uint32_t>(8 + payload.size());
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  return s + type + payload;
}
std::string be32(std::uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

TEST(Priming, EditListMediaTimeInFramesOfTheTrackRate) {
  auto mp4 = [](std::string handler, std::uint32_t timescale, std::int32_t media_time) {
    std::string hdlr = box("hdlr", std::string(8, '\0') + handler + std::string(12, '\0'));
    std::string mdhd = box("mdhd", std::string(12, '\0') + be32(timescale) + std::string(8, '\0'));
    std::string elst = box("elst", std::string(4, '\0') + be32(1) + be32(1000) + be32(static_cast<std::uint32_t>(media_time)) + be32(0x10000));
    std::string trak = box("trak", box("tkhd", std::string(20, '\0')) + box("edts", elst) + box("mdia", mdhd + hdlr));
    return box("ftyp", "M4A \0\0\0\0") + box("moov", box("mvhd", std::string(20, '\0')) + trak);
  };
  test_support::TempDir tmp("priming");
  struct Case {
    std::string handler;
    std::uint32_t timescale;
    std::int32_t media_time;
    std::optional<std::uint64_t> frames;
  };
  // Media time is scaled from the timescale to the track's rate: 2112 * 44100 / 48000 = 1940.4, so
  // 1940. A media time of -1 marks an empty edit, a vide track is not sound, and a timescale of 0
  // cannot be divided by, so these give no value.
  for (const Case& c : {Case{"soun", 44100, 2112, 2112}, Case{"soun", 48000, 2112, 1940}, Case{"soun", 44100, -1, std::nullopt},
                        Case{"vide", 44100, 2112, std::nullopt}, Case{"soun", 0, 2112, std::nullopt}}) {
    test_support::spill(tmp / "a.m4a", mp4(c.handler, c.timescale, c.media_time));
    auto f = opened::open(tmp / "a.m4a");
    ASSERT_TRUE(f);
    auto at = f->at(0);
    EXPECT_EQ(priming::from_edit_list_of(*at, 44100), c.frames) << c.timescale << " " << c.media_time;
  }
  // The inner box claims 4294967295 bytes in a file of 16, so a reader that went by the size would
  // run past the end.
  test_support::spill(tmp / "b.m4a", box("moov", std::string("\xff\xff\xff\xff", 4) + "trak"));
  auto f = opened::open(tmp / "b.m4a");
  EXPECT_FALSE(priming::from_edit_list_of(*f->at(0), 44100));
}

}  // namespace
