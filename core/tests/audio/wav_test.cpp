/*
 * Checks the WAV reader and writer against files built byte by byte, so each header field and
 * sample is known in advance. wav_bytes lays down a plain 44-byte header through put, with the
 * RIFF length at byte 4, the "data" tag at 36, the data length at 40 and samples from 44. Tests
 * patch, cut or insert at those fixed offsets, so a change to that layout breaks them. Reading
 * tests compare samples or the kind of AudioError; writing tests look at the raw bytes on disk.
 */
#include "audio/wav.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/track.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace core::audio;

namespace {

// Appends the low bytes of v, lowest first, as RIFF stores numbers: put(s, 12, 4) adds 0c 00 00
// 00. Anything above the requested width is dropped.
void put(std::string& s, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A WAV file of any shape with the given raw data bytes.
std::string wav_bytes(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, const std::string& data,
                      std::uint16_t tag = 1) {
  std::string s = "RIFF";
  // The RIFF length leaves out its own eight leading bytes: 44 - 8 = 36 header bytes plus the
  // data.
  put(s, static_cast<std::uint32_t>(36 + data.size()), 4);
  s += "WAVEfmt ";
  put(s, 16, 4);
  put(s, tag, 2);
  put(s, channels, 2);
  put(s, rate, 4);
  // Bytes per second, for example 16000 * 1 * 2 = 32000 for 16-bit mono.
  put(s, rate * channels * (bits / 8), 4);
  put(s, channels * (bits / 8), 2);
  put(s, bits, 2);
  s += "data";
  put(s, static_cast<std::uint32_t>(data.size()), 4);
  return s + data;
}

std::string i16s(std::initializer_list<std::int16_t> v) {
  std::string s;
  // A negative sample keeps its two's complement bits: -32768 becomes 0x8000 and is stored as 00
  // 80.
  for (auto x : v) put(s, static_cast<std::uint16_t>(x), 2);
  return s;
}

class Wav : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& bytes) {
    test_support::spill(tmp_ / name, bytes);
    return tmp_ / name;
  }
  test_support::TempDir tmp_{"wav"};
};

TEST_F(Wav, ReadsExtremesWithTheReadingScale) {
  auto p = file("a.wav", wav_bytes(16000, 1, 16, i16s({32767, -32768, 0, 16384})));
  auto pcm = read_wav(p);
  ASSERT_TRUE(pcm) << pcm.error().message();
  // Reading divides by 32768, so -32768 is exactly -1 but 32767 falls just short of 1. The divisor
  // is a power of two, so the floats can be compared exactly.
  EXPECT_EQ(pcm->samples, (std::vector<float>{0.999969482421875f, -1.0f, 0.0f, 0.5f}));
  EXPECT_EQ(pcm->path, p);
}

TEST_F(Wav, WritesOurFormWithTheWritingScale) {
  auto p = tmp_ / "w.wav";
  const std::vector<float> in{1.0f, -1.0f, 2.0f, 0.5f, -0.5f, -3.0f};
  ASSERT_TRUE(write_wav(p, in));
  std::string bytes = test_support::slurp(p);
  ASSERT_EQ(bytes.size(), 44u + 12);
  // The header is exactly our form, with both lengths filled in.
  EXPECT_EQ(bytes.substr(8, 32), wav_bytes(16000, 1, 16, "").substr(8, 32));
  // Six samples are 12 bytes (0x0c), and 36 + 12 = 48 (0x30). The explicit size of 4 keeps the NUL
  // bytes, which would otherwise end the string.
  EXPECT_EQ(bytes.substr(40, 4), std::string("\x0c\0\0\0", 4));
  EXPECT_EQ(bytes.substr(4, 4), std::string("\x30\0\0\0", 4));
  // Writing clamps to -1..1 and scales by 32767, so 2.0 gives 32767 and -3.0 gives -32767. 0.5 *
  // 32767 = 16383.5 must round to 16384, not be cut to 16383.
  EXPECT_EQ(bytes.substr(44), i16s({32767, -32767, 32767, 16384, -16384, -32767}));
  auto back = read_wav(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->samples.size(), in.size());
}

TEST_F(Wav, AWriterDroppedUnfinishedStillFillsInTheLengths) {
  auto p = tmp_ / "d.wav";
  {
    // The inner scope destroys the writer before the file is read; its destructor has to flush the
    // samples and fill in the lengths.
    auto w = WavWriter::create(p);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(std::vector<float>(5000, 0.25f)));  // more than one buffer
  }
  auto pcm = read_wav(p);
  ASSERT_TRUE(pcm) << pcm.error().message();
  EXPECT_EQ(pcm->samples.size(), 5000u);
}

// A stretch read alone: after chunks before the data, cut where the file ends.
TEST_F(Wav, ARangeReadsOnlyItsStretch) {
  std::string bytes = wav_bytes(16000, 1, 16, i16s({1, 2, 3, 4, 5, 6}));
  // Byte 36 is where the "data" tag starts, so this 12-byte chunk moves the first sample from byte
  // 44 to 56.
  bytes.insert(36, "LIST" + std::string("\x04\0\0\0", 4) + "abcd");
  auto p = file("r.wav", bytes);
  auto whole = read_wav(p);
  ASSERT_TRUE(whole) << whole.error().message();
  struct Case {
    std::uint64_t first, count;
    std::vector<float> want;
  };
  // Asking for 9 samples from 4 gives the two that remain. Starting at the end (6) or past it (9)
  // is an empty result, not an error.
  for (const auto& c : {Case{0, 2, {whole->samples[0], whole->samples[1]}},
                        Case{4, 9, {whole->samples[4], whole->samples[5]}}, Case{6, 1, {}}, Case{9, 3, {}}}) {
    auto got = read_wav_range(p, c.first, c.count);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.first << "+" << c.count;
  }
  auto other = read_wav_range(file("o.wav", wav_bytes(48000, 1, 16, std::string(12, '\0'))), 0, 2);
  ASSERT_FALSE(other);
  EXPECT_NE(std::get_if<AudioError::WrongShape>(&other.error().value()), nullptr);
}

TEST_F(Wav, OtherShapesAreWrongShape) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels, bits;
    std::string words;
  };
  // Each case departs from 16 kHz mono 16-bit in at least one field. Twelve data bytes are whole
  // frames in all four, such as three stereo 16-bit or four 24-bit ones, so only the shape can be
  // refused.
  for (const Case& c : {Case{44100, 2, 16, "2 channel 44100 Hz 16 bit"}, Case{16000, 1, 8, "1 channel 16000 Hz 8 bit"},
                        Case{16000, 1, 24, "1 channel 16000 Hz 24 bit"}, Case{48000, 1, 16, "1 channel 48000 Hz 16 bit"}}) {
    auto p = file("s.wav", wav_bytes(c.rate, c.channels, c.bits, std::string(12, '\0')));
    auto r = read_wav(p);
    ASSERT_FALSE(r);
    auto* shape = std::get_if<AudioError::WrongShape>(&r.error().value());
    ASSERT_NE(shape, nullptr) << c.words;
    EXPECT_EQ(shape->channels, c.channels);
    EXPECT_EQ(shape->sample_rate, c.rate);
    EXPECT_EQ(shape->bits, c.bits);
    EXPECT_TRUE(r.error().message().ends_with(c.words)) << r.error().message();
    EXPECT_EQ(r.error().cause().chain(), "wrong_shape");
  }
}

TEST_F(Wav, ReadFailuresNameTheirCause) {
  struct Case {
    std::string name, bytes, chain;
  };
  const std::vector<Case> cases = {
      {"missing.wav", "", "read.not_found"},
      {"text.wav", "this is not a wav file at all", "read.format"},
      {"empty.wav", "", "read.format"},
      {"adpcm.wav", wav_bytes(16000, 1, 16, i16s({1}), 2), "read.unsupported"},
      {"float.wav", wav_bytes(16000, 1, 16, i16s({1}), 3), "read.sample_format"},
      {"odd.wav", wav_bytes(16000, 1, 16, i16s({1, 2}) + "x"), "read.unfinished"},
  };
  for (const auto& c : cases) {
    // missing.wav is never written, which separates it from empty.wav: both have no bytes, but
    // only the latter exists and so fails on format.
    fs::path p = c.name == "missing.wav" ? tmp_ / c.name : file(c.name, c.bytes);
    if (c.name == "odd.wav") {
      // Declares 5 bytes of data: the last sample is cut in half.
      std::string b = c.bytes;
      b[40] = 5;
      p = file(c.name, b);
    }
    auto r = read_wav(p);
    ASSERT_FALSE(r) << c.name;
    ASSERT_TRUE(std::holds_alternative<AudioError::Read>(r.error().value())) << c.name;
    EXPECT_TRUE(r.error().cause().chain().starts_with(c.chain)) << c.name << ": " << r.error().cause().chain();
    EXPECT_TRUE(r.error().message().starts_with(p.string() + " cannot be read: ")) << r.error().message();
  }
}

// A header that declares more data than the file holds is cut to the file,
// for the whole-file reader and for a track alike; the header's own figure stays.
TEST_F(Wav, ALengthPastTheEndOfTheFileIsCutToTheFile) {
  const std::string four = i16s({100, -100, 200, -200});
  // Overwrites both length fields in a copy of the bytes. The RIFF sum wraps at 32 bits:
  // 0xFFFFFFFF + 36 is stored as 35.
  auto declaring = [](std::string bytes, std::uint32_t len) {
    for (int i = 0; i < 4; ++i) {
      bytes[4 + i] = static_cast<char>(((len + 36) >> (8 * i)) & 0xff);
      bytes[40 + i] = static_cast<char>((len >> (8 * i)) & 0xff);
    }
    return bytes;
  };
  struct Case {
    std::string name, bytes;
    std::uint64_t declared;
    std::vector<float> samples;
  };
  const std::vector<float> all{100 / 32768.0f, -100 / 32768.0f, 200 / 32768.0f, -200 / 32768.0f};
  const std::vector<Case> cases = {
      {"streaming.wav", declaring(wav_bytes(16000, 1, 16, four), 0xFFFFFFFF), 0xFFFFFFFF, all},
      {"twice.wav", declaring(wav_bytes(16000, 1, 16, four), 16), 16, all},
      // Cut in half, and one byte into the next sample: that byte is no sample.
      {"half.wav", wav_bytes(16000, 1, 16, four).substr(0, 44 + 5), 8, {all[0], all[1]}},
      {"header-only.wav", declaring(wav_bytes(16000, 1, 16, ""), 0xFFFFFFFF), 0xFFFFFFFF, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = file(c.name, c.bytes);
    auto opened = opened::open(p);
    ASSERT_TRUE(opened);
    auto at = opened->at(0);
    ASSERT_TRUE(at);
    auto h = read_wav_header(*at);
    ASSERT_TRUE(h) << h.error().text;
    EXPECT_EQ(h->declared_len, c.declared);
    // data_len counts only whole samples present, in bytes: half.wav declares 8, holds 5 and
    // yields 4.
    EXPECT_EQ(h->data_len, c.samples.size() * 2);

    auto pcm = read_wav(p);
    ASSERT_TRUE(pcm) << pcm.error().message();
    EXPECT_EQ(pcm->samples, c.samples);

    // The placement ends at 0, yet the track must be as long as the samples found in the file.
    const std::vector<segments::Placed> placed{{p, 0, 0, core::contract::session::Track::mic}};
    auto t = track::TrackAudio::open(placed, tmp_ / "scratch");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->len(), c.samples.size());
    EXPECT_EQ(t->read_range(0, 1u << 20), c.samples);
  }
}

TEST_F(Wav, SkipsChunksBeforeTheData) {
  std::string plain = wav_bytes(16000, 1, 16, i16s({100, -100}));
  std::string list = "LIST";
  // The declared length leaves out the pad byte: 3 is written but 4 bytes follow. A reader that
  // skips only 3 would look for "data" one byte early.
  put(list, 3, 4);
  list += "abc";
  list.push_back('\0');  // pad byte of an odd chunk
  std::string bytes = plain.substr(0, 36) + list + plain.substr(36);
  auto pcm = read_wav(file("list.wav", bytes));
  ASSERT_TRUE(pcm) << pcm.error().message();
  EXPECT_EQ(pcm->samples, (std::vector<float>{100 / 32768.0f, -100 / 32768.0f}));
}

}  // namespace
