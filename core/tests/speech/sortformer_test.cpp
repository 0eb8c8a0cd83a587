/*
 * Tests the diarizer built on the stream, which sets its own streaming lengths and returns plain
 * rows, one per 10 ms. feed() gives rows once a full window is buffered; flush() gives the rest
 * and, unlike the stream's own flush, also clears the memory, so one object can take track after
 * track. Errors of the stream come out as SpeechError with a readable message and a dotted cause
 * chain. One test follows generated speech through a whole track and compares times.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "speech/fixtures.hpp"
#include "speech/sortformer.hpp"

namespace {

using core::speech::SpeechError;
using core::speech::sortformer::Sortformer;

std::filesystem::path model(const char* name) { return speech_test::models() / "diarizer" / name; }

TEST(Sortformer, MissingModelBuildsNothing) {
  test_support::TempDir tmp("sortformer");
  // A directory is no model file either, so it gets the same message as an absent path.
  for (const auto& path : {tmp.path(), tmp / "absent.onnx"}) {
    const auto d = Sortformer::create(path, 1);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "model file missing: " + path.string());
  }
  // The temporary stream closes at the end of this statement, so the junk is on disk before
  // create() reads it.
  std::ofstream(tmp / "junk.onnx") << "junk";
  const auto junk = Sortformer::create(tmp / "junk.onnx", 0);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "could not load the speaker separation model");
  EXPECT_EQ(junk.error().cause().chain(), "speech.diarizer.cannot_load");
}

// The model's metadata asks for other lengths; the diarizer runs its own.
TEST(Sortformer, RowsPerStreamWithItsOwnConfiguration) {
  auto d = Sortformer::create(model("preds.onnx"), 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stream().config(), core::speech::sortformer::STREAMING);

  // Less than the window of 486,400 samples, so every row waits for the flush: 100,000 / 160 =
  // 625.
  auto rows = d->feed(std::vector<float>(100000, 0.1f));
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  // An empty feed is allowed and adds nothing to the 625 rows.
  ASSERT_TRUE(d->feed({}));
  rows = d->flush();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 625u);

  rows = d->feed(std::vector<float>(486400, 0.1f));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2720u);
  for (const auto& row : *rows) {
    for (float v : row) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
  }
  rows = d->flush();
  ASSERT_TRUE(rows);
  // The first chunk gave 340 * 8 = 2,720 rows, and the 51,200 samples after it give 320, together
  // 486,400 / 160 = 3,040.
  EXPECT_EQ(rows->size(), 320u);

  // Flushed: empty, twice, and the next stream starts afresh.
  for (int i = 0; i < 2; ++i) {
    rows = d->flush();
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
  }
  EXPECT_EQ(d->stream().memory().spkcache.d1, 0u);
  ASSERT_TRUE(d->feed(std::vector<float>(320, 0.1f)));
  rows = d->flush();
  ASSERT_TRUE(rows);
  // Exactly the new samples' rows, 320 / 160, with nothing left from the stream before.
  EXPECT_EQ(rows->size(), 2u);
}

// Fed as finalisation feeds a track, a second at a time, the generated
// model's speaker speaks where the speech is, on both sides of a chunk's
// edge (27.2 s), and nowhere in the digital silence between.
TEST(Sortformer, TheGeneratedSpeakerFollowsTheSpeech) {
  const double at_s[] = {2.0, 9.1, 26.0};
  const char* words[] = {"good morning everyone", "the numbers are ready", "let us look at the budget for the quarter"};
  // Zeros everywhere but under the phrases. A phrase has to end within the 36 s, so the last one
  // has 10 s from its start.
  std::vector<float> track(36 * 16000, 0.0f);
  std::vector<std::pair<double, double>> speech;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& voice = speech_test::spoken(words[i]);
    ASSERT_FALSE(voice.empty());
    const auto at = static_cast<std::size_t>(at_s[i] * 16000);
    std::copy(voice.begin(), voice.end(), track.begin() + static_cast<std::ptrdiff_t>(at));
    // The expected times run from the first to the last sounding sample, since a recording may
    // begin or end quietly.
    const auto [first, end] = speech_test::sounding(voice);
    speech.emplace_back(static_cast<double>(at + first) / 16000, static_cast<double>(at + end) / 16000);
  }
  // Makes sure the third phrase really crosses the chunk's edge, with at least half a second
  // beyond it.
  ASSERT_GT(speech[2].second, 27.2 + 0.5);

  auto d = Sortformer::create(model("preds.onnx"), 1);
  ASSERT_TRUE(d);
  std::vector<core::speech::sortformer::Row> rows;
  // The track is a whole number of seconds; otherwise the last subspan would reach past its end.
  for (std::size_t at = 0; at < track.size(); at += 16000) {
    auto got = d->feed(std::span(track).subspan(at, 16000));
    ASSERT_TRUE(got);
    rows.insert(rows.end(), got->begin(), got->end());
  }
  auto last = d->flush();
  ASSERT_TRUE(last);
  rows.insert(rows.end(), last->begin(), last->end());
  ASSERT_EQ(rows.size(), track.size() / 160);

  constexpr double NEAR = 0.1;
  // The middle of a row's 10 ms, so row 200 stands for 2.005 s.
  auto time_of = [](std::size_t f) { return (static_cast<double>(f) + 0.5) * 0.01; };
  for (std::size_t f = 0; f < rows.size(); ++f) {
    if (rows[f][0] <= 0.5f) continue;
    // First direction: wherever slot 0 speaks, a phrase must be within 0.1 s.
    EXPECT_TRUE(std::any_of(speech.begin(), speech.end(), [&](const auto& s) {
      return time_of(f) > s.first - NEAR && time_of(f) < s.second + NEAR;
    })) << "speaks at " << time_of(f) << " s";
  }
  for (const auto& [from, to] : speech) {
    // Second direction: the outermost speaking rows around each phrase must match its start and
    // end. Pauses inside a phrase are not checked.
    std::optional<double> first, end;
    for (std::size_t f = 0; f < rows.size(); ++f) {
      if (rows[f][0] <= 0.5f || time_of(f) < from - NEAR || time_of(f) > to + NEAR) continue;
      if (!first) first = time_of(f);
      end = time_of(f);
    }
    ASSERT_TRUE(first) << "silent in " << from << " to " << to;
    EXPECT_NEAR(*first, from, NEAR);
    EXPECT_NEAR(*end, to, NEAR);
  }
}

TEST(Sortformer, StreamFailuresAsEngineFailures) {
  auto d = Sortformer::create(model("preds_flat.onnx"), 1);
  ASSERT_TRUE(d);
  // Exactly one window, so the model runs within this feed and its failure shows here, not at the
  // flush.
  auto rows = d->feed(std::vector<float>(486400, 0.1f));
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().message().starts_with("the speaker separation model failed: Model error: Expected 3D"));
  EXPECT_EQ(rows.error().cause().chain(), "speech.diarizer.model");
  // A failed feed keeps the samples for another try, whereas a failed flush drops them, as the
  // track is over.
  EXPECT_EQ(d->stream().buffered(), 486400u);
  rows = d->flush();
  ASSERT_FALSE(rows);
  EXPECT_EQ(d->stream().buffered(), 0u);

  using core::speech::sortformer_stream::Error;
  struct Case {
    Error error;
    const char* chain;
    const char* text;
  };
  // Runtime codes 2 and 11 have names of their own in the chain. Code 13 falls under "other", so
  // its number is added to the message to keep it traceable.
  const Case cases[] = {
      {Error::ort(2, "bad input"), "speech.diarizer.ort.invalid_argument",
       "the speaker separation model failed: ONNX Runtime error: bad input"},
      {Error::ort(11, "ep"), "speech.diarizer.ort.ep_fail", "the speaker separation model failed: ONNX Runtime error: ep"},
      {Error::ort(13, "not found"), "speech.diarizer.ort.other",
       "the speaker separation model failed: ONNX Runtime error: not found (error code 13)"},
      {Error::audio("FFT failed: x"), "speech.diarizer.audio",
       "the speaker separation model failed: Audio processing error: FFT failed: x"},
      {Error::config("c"), "speech.diarizer.config", "the speaker separation model failed: Config error: c"},
  };
  for (const auto& c : cases) {
    const SpeechError e = core::speech::sortformer::failed(c.error);
    EXPECT_EQ(e.cause().chain(), c.chain);
    EXPECT_EQ(e.message(), c.text);
  }
}

}  // namespace
