/*
 * Runs the stream on small ONNX models, from opening a file and reading its metadata to feeding
 * audio and flushing. feed() buffers samples and runs a step whenever chunk_len + right_context
 * frames of 1,280 samples are there; it then drops only the chunk's samples, so the right context
 * is read again as the start of the next chunk. flush() gives the rows for what is left and
 * empties the buffer, and reset() prepares the stream for other audio. A step that fails must
 * leave buffer, memory and silence embedding as they were.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "speech/fixtures.hpp"
#include "speech/sortformer_stream.hpp"

namespace {

using namespace core::speech::sortformer_stream;

std::filesystem::path model(const char* name) { return speech_test::models() / "diarizer" / name; }

SortformerStream open(const char* name) {
  auto s = SortformerStream::create(model(name), {1, 1});
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  // value(): a stream that did not open ends the test, never reads an empty one.
  return std::move(s).value();
}

// A small configuration, so that chunks come quickly.
constexpr StreamingConfig SMALL{.chunk_len = 6, .right_context = 2, .fifo_len = 4, .spkcache_update_period = 4,
                                .spkcache_len = 16};

TEST(SortformerStream, OutputFormByNames) {
  using V = std::vector<std::string>;
  // The silence_embeds output decides the form: without it a model counts as preds, even if it has
  // a logits output.
  EXPECT_EQ(output_form_of(V{"logits", "chunk_embeds", "silence_embeds", "preds_diar", "preds_hires"}).value(),
            OutputForm::logits);
  EXPECT_EQ(output_form_of(V{"logits", "chunk_embeds", "preds_diar", "preds_hires"}).value(), OutputForm::preds);
  const auto none = output_form_of(V{"preds_diar", "logits", "chunk_embeds"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Error::Kind::Config);
  EXPECT_TRUE(none.error().message().starts_with("Config error: this ONNX has no preds_diar/preds_hires outputs"));
}

TEST(SortformerStream, MetadataValues) {
  // One leading plus is accepted. The largest 64-bit value still parses, while a number beyond it
  // is refused rather than wrapped.
  EXPECT_EQ(parse_count("+120"), 120u);
  EXPECT_EQ(parse_count("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"-120", "12a", "", "+", "99999999999999999999", "++1", " 1"}) {
    EXPECT_FALSE(parse_count(bad)) << bad;
  }
  auto list = [](int n, const std::string& extra = "") {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(i) + ".5";
    return s + extra;
  };
  EXPECT_FALSE(parse_silence(list(511)));
  // A piece that is no number must not count towards the 512 values needed.
  EXPECT_FALSE(parse_silence(list(511, ", word")));
  const auto kept = parse_silence(list(512, ",\u3000"));  // an empty piece (ideographic space) is skipped
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 512u);
  EXPECT_EQ((*kept)[3], 3.5f);
}

TEST(SortformerStream, LoadsFormsShapesAndMetadata) {
  const auto preds = open("preds.onnx");
  EXPECT_EQ(preds.output_form(), OutputForm::preds);
  EXPECT_FALSE(preds.fixed_shapes());
  EXPECT_EQ(preds.config(), (StreamingConfig{.chunk_len = 120, .right_context = 8, .fifo_len = 16,
                                             .spkcache_update_period = 64, .spkcache_len = 96}));
  EXPECT_NE(preds.silence_embedding()[0], 0.0f);

  const auto fixed = open("preds_fixed.onnx");
  EXPECT_TRUE(fixed.fixed_shapes());
  // With no lengths of its own to offer, this model leaves the configuration at its defaults and
  // the silence embedding at zero.
  EXPECT_EQ(fixed.config(), StreamingConfig{});
  for (float v : fixed.silence_embedding()) ASSERT_EQ(v, 0.0f);

  const auto logits = open("logits.onnx");
  EXPECT_EQ(logits.output_form(), OutputForm::logits);
  EXPECT_FALSE(logits.fixed_shapes());
  // The cache starts with no rows but already has the embedding width.
  EXPECT_EQ(logits.memory().spkcache.d1, 0u);
  EXPECT_EQ(logits.memory().spkcache.d2, 512u);
}

TEST(SortformerStream, RefusesFilesThatAreNoModel) {
  test_support::TempDir tmp("sortformer");
  std::ofstream(tmp / "junk.onnx") << "not a model";
  // A file that cannot be parsed and one that is absent both come back as runtime errors with a
  // code other than zero.
  for (const auto& path : {tmp / "junk.onnx", tmp / "absent.onnx"}) {
    const auto s = SortformerStream::create(path, {1, 1});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), Error::Kind::Ort);
    EXPECT_NE(s.error().ort_code(), 0);
    EXPECT_TRUE(s.error().message().starts_with("ONNX Runtime error: "));
  }
}

TEST(SortformerStream, ConfigurationChecks) {
  auto s = open("preds.onnx");
  const StreamingConfig before = s.config();
  // Both lengths are wrong here, and the message shows that chunk_len is checked first.
  auto bad = s.set_streaming_config({.chunk_len = 0, .spkcache_len = 7});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Config error: chunk_len must be > 0");
  bad = s.set_streaming_config({.chunk_len = 1, .spkcache_len = 12});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Config error: spkcache_len (12) must be a positive multiple of 8");
  // A refused configuration must not be applied in part.
  EXPECT_EQ(s.config(), before);
  // These are the smallest values accepted: context, FIFO and update period may be zero, but the
  // cache needs at least 8 frames.
  ASSERT_TRUE(s.set_streaming_config({.chunk_len = 1, .right_context = 0, .fifo_len = 0,
                                      .spkcache_update_period = 0, .spkcache_len = 8}));
  EXPECT_EQ(s.config().spkcache_len, 8u);
}

// Every stream form gives one row per 10 ms over feed and flush, and keeps its
// cache and FIFO within their lengths.
TEST(SortformerStream, RowsCoverTheStreamInEveryForm) {
  for (const char* name : {"preds.onnx", "logits.onnx"}) {
    auto s = open(name);
    ASSERT_TRUE(s.set_streaming_config(SMALL));
    const std::size_t chunk_audio = (6 + 2) * 1280;
    std::vector<float> audio(5 * chunk_audio + 777);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.01f * static_cast<float>(i * (i % 97)));
    std::size_t rows = 0;
    // Pieces of 3,000 samples do not divide the window of 10,240, so windows fill up in the middle
    // of a feed.
    for (std::size_t at = 0; at < audio.size(); at += 3000) {
      const auto got = s.feed(std::span(audio).subspan(at, std::min<std::size_t>(3000, audio.size() - at)));
      ASSERT_TRUE(got) << got.error().message();
      for (const auto& a : *got) {
        // Only the 6 chunk frames give rows, 8 each; the 2 frames of right context give theirs
        // with the next chunk.
        EXPECT_EQ(a.rows, 48u);
        EXPECT_EQ(a.cols, 8u);
        for (float v : a.values) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
        rows += a.rows;
      }
      EXPECT_LE(s.memory().fifo.d1, SMALL.fifo_len);
      EXPECT_LE(s.memory().spkcache.d1, SMALL.spkcache_len);
    }
    const auto tail = s.flush();
    ASSERT_TRUE(tail) << tail.error().message();
    // A last part of 10 ms still gets a row: 51,977 samples make 324.9 rows, rounded up to 325.
    EXPECT_EQ(rows + tail->rows, (audio.size() + 159) / 160) << name;
    EXPECT_EQ(s.buffered(), 0u);
    // About 41 frames went through a FIFO of 4 and a cache of 16, so the cache has been
    // compressed. flush() leaves the memory in place for reading.
    EXPECT_TRUE(s.memory().spkcache_preds.has_value());
    if (std::string(name) == "logits.onnx") {
      EXPECT_TRUE(s.silence_from_model());
    }
  }
}

TEST(SortformerStream, FeedAndFlushBoundaries) {
  auto s = open("preds.onnx");
  ASSERT_TRUE(s.set_streaming_config(StreamingConfig{}));
  // One sample short of the default window, which is 340 + 40 frames of 1,280 samples, or 486,400.
  const std::vector<float> almost(486399, 0.01f);
  auto got = s.feed(almost);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  got = s.feed(std::vector<float>{0.01f});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].rows, 2720u);
  // The 51,200 samples left are the 40 frames of right context.
  EXPECT_EQ(s.buffered(), 486400u - 435200u);
  s.reset();

  got = s.feed(std::vector<float>(1000000, 0.01f));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  // Two windows start at 0 and 435,200. The third would need 486,400 samples, but 1,000,000 - 2 *
  // 435,200 leaves only 129,600.
  EXPECT_EQ(s.buffered(), 129600u);
  s.reset();

  for (auto [d, rows] : {std::pair<std::size_t, std::size_t>{51200, 320}, {1000, 7}, {500000, 3125}}) {
    // 500,000 samples stay buffered only with a longer right context; the
    // windows still start at frames 0 and 2,720.
    if (d == 500000) {
      ASSERT_TRUE(s.set_streaming_config({.chunk_len = 340, .right_context = 100}));
    }
    ASSERT_TRUE(s.feed(std::vector<float>(d, 0.02f)));
    // One flush may need several windows: the 3,125 rows of 500,000 samples are 2,720 from the
    // first and 405 from the second.
    const auto tail = s.flush();
    ASSERT_TRUE(tail) << tail.error().message();
    EXPECT_EQ(tail->rows, rows) << d;
    s.reset();
  }
  const auto empty = s.flush();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rows, 0u);
  EXPECT_EQ(empty->cols, 8u);
}

// A model of fixed shapes is given its inputs padded to their lengths, from
// the first chunk of a stream to its last.
TEST(SortformerStream, FixedShapesRunFromTheFirstChunk) {
  auto s = open("preds_fixed.onnx");
  const auto got = s.feed(std::vector<float>(486400 + 1000, 0.05f));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 1u);
  const auto tail = s.flush();
  ASSERT_TRUE(tail) << tail.error().message();
  // 52,200 samples remain after the first chunk, which is 326.25 rows, rounded up to 327.
  EXPECT_EQ(tail->rows, (486400u + 1000u - 435200u + 159u) / 160u);
  s.reset();
  // Flushing with nothing buffered must succeed and leave the stream usable for the short audio
  // that follows.
  const auto short_one = s.flush();
  ASSERT_TRUE(short_one);
  ASSERT_TRUE(s.feed(std::vector<float>(1000, 0.05f)));
  const auto only_flush = s.flush();
  ASSERT_TRUE(only_flush) << only_flush.error().message();
  EXPECT_EQ(only_flush->rows, 7u);
}

TEST(SortformerStream, FailedStepsLeaveTheStreamAsItWas) {
  {
    auto s = open("preds_flat.onnx");
    ASSERT_TRUE(s.set_streaming_config(SMALL));
    // Exactly one window of the small configuration, so this feed runs the model once.
    const auto got = s.feed(std::vector<float>(8 * 1280, 0.1f));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::Model);
    EXPECT_TRUE(got.error().message().starts_with("Model error: Expected 3D tensor for preds_diar, got shape: [")) << got.error().message();
    EXPECT_EQ(s.buffered(), 8u * 1280u);  // kept for the next try
    EXPECT_EQ(s.memory().fifo.d1, 0u);
  }
  {
    auto s = open("logits_bad_silence.onnx");
    ASSERT_TRUE(s.set_streaming_config(SMALL));
    const auto got = s.feed(std::vector<float>(8 * 1280, 0.1f));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::Ort);
    // The error comes from the runtime this time, and again no frame of the chunk may have reached
    // the FIFO.
    EXPECT_EQ(s.memory().fifo.d1, 0u);
  }
  {
    auto s = open("logits_bad_logits.onnx");
    ASSERT_TRUE(s.set_streaming_config(SMALL));
    const auto got = s.feed(std::vector<float>(8 * 1280, 0.1f));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("Model error: Failed to extract logits: ")) << got.error().message();
    // The model's silence embedding is taken over only when the whole step succeeds, so a failure
    // on the logits leaves the zeros in place.
    EXPECT_FALSE(s.silence_from_model());
    for (float v : s.silence_embedding()) ASSERT_EQ(v, 0.0f);
  }
}

TEST(SortformerStream, SilenceFromTheModelSurvivesReset) {
  auto s = open("logits_with_metadata.onnx");
  // Copied before feeding, because the first step puts the model's own embedding in its place.
  const std::vector<float> from_metadata(s.silence_embedding().begin(), s.silence_embedding().end());
  ASSERT_TRUE(s.set_streaming_config(SMALL));
  ASSERT_TRUE(s.feed(std::vector<float>(8 * 1280, 0.1f)));
  ASSERT_TRUE(s.silence_from_model());
  // The model's own embedding is the metadata's at full precision.
  EXPECT_NEAR(s.silence_embedding()[0], from_metadata[0], 1e-6);
  // reset() clears the frames of the old audio, but the silence embedding belongs to the model and
  // stays.
  s.reset();
  EXPECT_TRUE(s.silence_from_model());
  EXPECT_EQ(s.memory().fifo.d1, 0u);
}

}  // namespace
