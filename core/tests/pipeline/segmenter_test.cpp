/*
 * Tests the way from a track's samples to utterances: level following, detection, cutting,
 * splitting and ordering. `Level` and the list functions are checked with made-up values, while
 * the `Segmenter` tests feed spoken sentences through the real detector. A segmenter takes blocks
 * through `accept`, which returns the utterances completed so far, and `finish` must come last to
 * deliver what is still open. Positions are counted in samples from the start of the input at 16
 * kHz, and the times in seconds follow from them.
 */
#include "pipeline/segmenter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "speech/fixtures.hpp"

namespace {

using core::pipeline::segmenter::Level;
using core::pipeline::segmenter::Segmenter;
using core::pipeline::segmenter::Track;
using core::pipeline::segmenter::Utterance;

// A sine of the given RMS.
std::vector<float> tone(std::size_t n, float rms) {
  std::vector<float> x(n);
  // A sine's peak is √2 times its RMS, so an RMS of 0.01 peaks at about 0.0141. One cycle takes
  // about 21 samples, so a block of 1600 holds some 76 cycles and its measured RMS is close to the
  // one asked for.
  for (std::size_t i = 0; i < n; ++i) x[i] = rms * std::sqrt(2.0f) * std::sin(static_cast<float>(i) * 0.3f);
  return x;
}

TEST(Level, SilenceIsNeverSpeechAndGainsStayOne) {
  Level level;
  const std::vector<float> zeros(16000, 0.0f);
  EXPECT_EQ(level.push(zeros), (std::pair{1.0f, 1.0f}));
  EXPECT_EQ(level.speech_blocks(), 0u);
}

TEST(Level, QuietTalkerIsRaisedWithinThePeakLimit) {
  Level level;
  // A low floor first, then a talker at RMS 0.01.
  level.push(tone(32000, 0.0001f));
  level.push(tone(32000, 0.01f));
  EXPECT_NEAR(level.speech_level(), 0.01f, 0.001f);
  // 6.31 times 0.01 gives an RMS of about 0.063. The tone's peak rises only from 0.014 to about
  // 0.09, so the peak limit plays no part yet. The tolerance of 0.7 matches the ten percent
  // allowed for the speech level.
  EXPECT_NEAR(level.gain(), 6.31f, 0.7f);
  // A block peaking at 0.5 limits the gain to 0.99 / 0.5.
  auto block = tone(1600, 0.01f);
  block[800] = 0.5f;
  // The second value is the gain reached at the end of the block.
  EXPECT_NEAR(level.push(block).second, 1.98f, 1e-5f);
  // A sample at 0.99 or more allows no gain at all.
  block[800] = 0.995f;
  // 0.99 / 0.995 is below one, but the gain stops at 1 and does not turn the block down. The first
  // value is 1 as well, although the block before ended at 1.98: a block's starting gain is held
  // to its own peak too.
  EXPECT_EQ(level.push(block), (std::pair{1.0f, 1.0f}));
  // An empty block has no peak: the limit is 100 and the target comes back.
  EXPECT_GT(level.push({}).second, 1.0f);
}

// `start` and `t0` name the same instant, in samples and in seconds: 1.0 s is sample 16000.
// `audio` and `raw` have equal lengths, as a split has to cut both at the same places.
Utterance of_length(std::size_t n, double t0 = 1.0) {
  Utterance u;
  u.audio.assign(n, 0.25f);
  u.raw.assign(n, 0.5f);
  u.start = static_cast<std::uint64_t>(t0 * 16000);
  u.t0 = t0;
  u.t1 = t0 + static_cast<double>(n) / 16000;
  u.track = Track::system;
  return u;
}

TEST(SplitLong, LongUtterancesBecomeEqualPieces) {
  // 480000 samples are exactly 30 s, and that length still passes uncut.
  EXPECT_EQ(core::pipeline::segmenter::split_long(of_length(480000)).size(), 1u);
  const auto pieces = core::pipeline::segmenter::split_long(of_length(1000000));
  ASSERT_EQ(pieces.size(), 3u);
  // 1000000 samples are 62.5 s, more than two pieces of 30 s can hold, so there are three. A third
  // is 333333.3, rounded up to 333334, and the last piece takes the remaining 333332.
  const std::vector<std::size_t> lengths{333334, 333334, 333332};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pieces[i].audio.size(), lengths[i]);
    EXPECT_EQ(pieces[i].raw.size(), lengths[i]);
    EXPECT_EQ(pieces[i].track, Track::system);
  }
  EXPECT_EQ(pieces[1].start, 16000u + 333334u);
  // Times are rounded to hundredths while `start` stays exact: 333334 / 16000 is 20.8334 and
  // becomes 20.83, and 666668 / 16000 is 41.6668 and becomes 41.67.
  EXPECT_DOUBLE_EQ(pieces[1].t0, 1.0 + 20.83);
  EXPECT_DOUBLE_EQ(pieces[1].t1, 1.0 + 41.67);
  EXPECT_DOUBLE_EQ(pieces[2].t1, 1.0 + 62.5);
}

TEST(MergeByT0, TimeThenMicrophoneThenEnd) {
  std::vector<Utterance> list;
  auto add = [&](double t0, double t1, Track track) {
    Utterance u;
    u.t0 = t0;
    u.t1 = t1;
    u.track = track;
    list.push_back(u);
  };
  add(2.0, 3.0, Track::mic);
  add(1.0, 4.0, Track::system);
  add(1.0, 5.0, Track::mic);
  add(1.0, 2.0, Track::mic);
  core::pipeline::segmenter::merge_by_t0(list);
  std::vector<std::pair<double, Track>> got;
  // Each end time occurs once in the list, so it identifies the utterance. At 1.0 s the microphone
  // utterance ending at 5.0 comes before the system one ending at 4.0: the track counts before the
  // end.
  for (const auto& u : list) got.emplace_back(u.t1, u.track);
  EXPECT_EQ(got, (std::vector<std::pair<double, Track>>{
                     {2.0, Track::mic}, {5.0, Track::mic}, {4.0, Track::system}, {3.0, Track::mic}}));
}

// Speech between silences, fed in live-sized blocks.
std::vector<Utterance> cut(const std::vector<float>& audio, Segmenter& seg, std::size_t block = 1600) {
  std::vector<Utterance> all;
  for (std::size_t p = 0; p < audio.size(); p += block) {
    const auto n = std::min(block, audio.size() - p);
    for (auto& u : seg.accept(std::span(audio).subspan(p, n))) all.push_back(std::move(u));
  }
  // Without this call, speech that no silence has closed yet would be missing from the result.
  for (auto& u : seg.finish()) all.push_back(std::move(u));
  return all;
}

TEST(Segmenter, CutsSpokenSentencesWithRawAudioOfTheSameSpan) {
  const auto& words = speech_test::a_sentence();
  ASSERT_FALSE(words.empty());
  std::vector<float> audio(16000, 0.0f);
  audio.insert(audio.end(), words.begin(), words.end());
  audio.insert(audio.end(), 24000, 0.0f);
  // Taken before the second sentence is added: the sample at which the first one ends, used below
  // to tell the two apart.
  const auto speech_end = 16000.0 + static_cast<double>(words.size());
  audio.insert(audio.end(), words.begin(), words.end());
  audio.insert(audio.end(), 16000, 0.0f);

  auto seg = Segmenter::create(Track::mic, speech_test::silero(), core::speech::VadSettings::live());
  ASSERT_TRUE(seg.has_value()) << seg.error().message();
  const auto utterances = cut(audio, *seg);
  // At least two, not exactly two, because the detector may also cut at a pause inside a sentence.
  ASSERT_GE(utterances.size(), 2u);
  double last_t1 = 0.0;
  bool second_sentence = false;
  for (const auto& u : utterances) {
    EXPECT_EQ(u.audio.size(), u.raw.size());
    EXPECT_EQ(u.track, Track::mic);
    EXPECT_GE(u.t0, last_t1);
    // The margin of 0.011 s leaves room for both ends being rounded to hundredths, up to 0.005 s
    // each.
    EXPECT_NEAR(u.t1 - u.t0, static_cast<double>(u.audio.size()) / 16000, 0.011);
    // The raw copy is the input itself at the utterance's offset.
    EXPECT_EQ(u.raw[u.raw.size() / 2], audio[u.start + u.raw.size() / 2]);
    last_t1 = u.t1;
    if (u.t0 * 16000 > speech_end) second_sentence = true;
  }
  EXPECT_TRUE(second_sentence);
  // Silence counts as input too, not just the samples that ended up in utterances.
  EXPECT_EQ(seg->total_in(), audio.size());
  EXPECT_FALSE(seg->speech_since().has_value());
}

TEST(Segmenter, SpeechSinceFollowsTheDetectorAndEmptyBlocksEmptyTheLastBlock) {
  const auto& words = speech_test::a_sentence();
  auto seg = Segmenter::create(Track::system, speech_test::silero(), core::speech::VadSettings::live());
  ASSERT_TRUE(seg.has_value());
  std::vector<float> audio(8000, 0.0f);
  // One second of speech with no silence after it, so the detector has a stretch still open when
  // the blocks run out.
  audio.insert(audio.end(), words.begin(), words.begin() + 16000);
  bool saw = false;
  for (std::size_t p = 0; p < audio.size(); p += 1600) {
    seg->accept(std::span(audio).subspan(p, std::min<std::size_t>(1600, audio.size() - p)));
    if (seg->speech_since()) {
      saw = true;
      // Speech starts at 0.5 s; the bound of 0.4 leaves the detector 0.1 s to place the start
      // early.
      EXPECT_GE(*seg->speech_since(), 0.4);
    }
  }
  EXPECT_TRUE(saw);
  EXPECT_TRUE(seg->accept({}).empty());
  EXPECT_TRUE(seg->last_block().empty());
}

TEST(Segmenter, FinishPadsThePartialWindow) {
  auto seg = Segmenter::create(Track::mic, speech_test::silero(), core::speech::VadSettings::live());
  ASSERT_TRUE(seg.has_value());
  const auto& words = speech_test::a_sentence();
  // Speech up to the very end, the last 100 samples short of a window.
  std::vector<float> audio(4000, 0.0f);
  // Makes 20580 samples in total: 40 windows of 512 and 100 samples over. `finish` has to fill the
  // 41st window, which ends at 20992.
  audio.insert(audio.end(), words.begin(), words.begin() + 512 * 40 + 100 - 4000);
  std::vector<Utterance> all;
  for (auto& u : seg->accept(audio)) all.push_back(std::move(u));
  for (auto& u : seg->finish()) all.push_back(std::move(u));
  ASSERT_FALSE(all.empty());
  // The flushed utterance may run into the padding, never further.
  EXPECT_LE(all.back().start + all.back().audio.size(), 512u * 41);
}

TEST(Segmenter, UnbrokenSpeechIsCutEvery29AndAHalfSeconds) {
  auto settings = core::speech::VadSettings::live();
  // With these settings the detector does not end the speech itself: the breaks last 0.1 s, far
  // below 5 s, and the whole input stays well under 100 s. The cut that appears must therefore
  // come from the segmenter.
  settings.max_speech_s = 100.0f;
  settings.min_silence_s = 5.0f;
  auto seg = Segmenter::create(Track::mic, speech_test::silero(), settings);
  ASSERT_TRUE(seg.has_value());
  // Sentences with short breaks, for 40 s: speech to the detector throughout.
  const auto& words = speech_test::a_sentence();
  std::vector<float> audio;
  while (audio.size() < 40 * 16000) {
    audio.insert(audio.end(), words.begin(), words.end());
    audio.insert(audio.end(), 1600, 0.0f);
  }
  const auto utterances = cut(audio, *seg);
  ASSERT_FALSE(utterances.empty());
  // 472000 samples / 16000 are 29.5 s.
  EXPECT_EQ(utterances.front().audio.size(), 472000u);
  // What the detector delivers later starts where the forced cut ended.
  for (std::size_t i = 1; i < utterances.size(); ++i) EXPECT_GE(utterances[i].start, utterances[i - 1].start + utterances[i - 1].audio.size());
}

}  // namespace
