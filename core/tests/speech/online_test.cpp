/*
 * Tests the live caption recogniser in two layers. The parser tests feed result JSON by hand and
 * need no model. The engine tests push a spoken sentence through a stream, in which audio is
 * accepted, decoded and then read back as a partial result, in that order. They check that the
 * captions do not depend on how the audio was cut up, that a reset empties the stream, and that
 * unsuitable model files are refused with an error.
 */
#include "speech/online.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::speech::SpeechError;
using core::speech::Token;
using core::speech::online::OnlineRecognizer;
using core::speech::online::parse_partial;
using core::speech::online::Partial;

TEST(ParsePartial, TheFourFieldsAreRequiredAndTimesGetTheStart) {
  // Token times count from start_time: 4.0 + 0.32 gives 4.32 and 4.0 + 0.8 gives 4.8. The text
  // loses its outer spaces but keeps the double space inside. Fields that are not needed, such as
  // segment, and white space after the object do no harm.
  auto got = parse_partial(
      R"({"text": "  hello  world ", "tokens": ["\u2581hello", "\u2581world"], "timestamps": [0.32, 0.8],
          "start_time": 4.0, "is_final": false, "segment": 0} )");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "hello  world");
  ASSERT_EQ(got->tokens.size(), 2u);
  EXPECT_EQ(got->tokens[0].text, "\u2581hello");
  EXPECT_DOUBLE_EQ(got->tokens[0].t, 4.32);
  EXPECT_DOUBLE_EQ(got->tokens[1].t, 4.8);

  const char* refused[] = {
      R"({"text": "a", "tokens": ["a"], "timestamps": [0.1]})",                      // no start_time
      R"({"text": "a", "tokens": ["a", "b", "c"], "timestamps": [0.1, 0.2], "start_time": 0})",
      R"({"text": 1, "tokens": [], "timestamps": [], "start_time": 0})",
      R"({"text": "a", "tokens": [1], "timestamps": [0.1], "start_time": 0})",
      R"({"text": "", "tokens": [], "timestamps": [], "start_time": 0} x)",          // more after it
      R"(["text"])",
      "",
  };
  // Each entry breaks one rule: a missing field, lists of unequal length, a wrong type, text after
  // the object, an array in place of an object, or no input at all.
  for (const char* json : refused) EXPECT_FALSE(parse_partial(json)) << json;
}

// Feeds the clip in pieces of `piece` samples, decoding after each, and
// keeps every partial read on the way.
std::vector<Partial> captions(const OnlineRecognizer& rec, const std::vector<float>& audio, std::size_t piece) {
  auto stream = rec.stream();
  EXPECT_TRUE(stream);
  std::vector<Partial> out;
  for (std::size_t at = 0; at < audio.size(); at += piece) {
    // The last piece is whatever remains, so the span never runs past the end of the clip.
    rec.accept(*stream, std::span<const float>(audio).subspan(at, std::min(piece, audio.size() - at)));
    rec.decode(*stream);
    auto partial = rec.partial(*stream);
    // An EXPECT, because gtest's ASSERT macros work only in functions that return void. The check
    // on the next line keeps an empty partial from being read.
    EXPECT_TRUE(partial);  // the library's own result JSON has every field read
    if (partial) out.push_back(std::move(*partial));
  }
  return out;
}

TEST(OnlineRecognizer, PartialsGrowAlikeWhateverThePieceSize) {
  auto rec = OnlineRecognizer::create(speech_test::streaming_files(), 1);
  ASSERT_TRUE(rec) << rec.error().message();
  const auto& clip = speech_test::a_sentence();
  const auto fine = captions(*rec, clip, 160);     // 10 ms
  const auto coarse = captions(*rec, clip, 8000);  // 500 ms
  ASSERT_FALSE(fine.empty());
  ASSERT_FALSE(coarse.empty());
  EXPECT_FALSE(fine.back().text.empty());
  // Only the last partials can be compared, since the two runs stop at different points on the
  // way. By then both streams have accepted exactly the same samples.
  EXPECT_EQ(fine.back(), coarse.back());
  // A later partial may add tokens but never has fewer than the one before.
  for (std::size_t i = 1; i < fine.size(); ++i) EXPECT_GE(fine[i].tokens.size(), fine[i - 1].tokens.size());
  const auto& tokens = fine.back().tokens;
  for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_GE(tokens[i].t, tokens[i - 1].t);
  EXPECT_LE(tokens.back().t, static_cast<double>(clip.size()) / 16000.0);
}

TEST(OnlineRecognizer, ResetStartsTheStreamOver) {
  auto rec = OnlineRecognizer::create(speech_test::streaming_files(), 1);
  ASSERT_TRUE(rec);
  auto stream = rec->stream();
  ASSERT_TRUE(stream);
  rec->accept(*stream, speech_test::a_sentence());
  rec->decode(*stream);
  // Without tokens before the reset, the empty result after it would prove nothing.
  ASSERT_FALSE(rec->partial(*stream)->tokens.empty());
  rec->reset(*stream);
  EXPECT_TRUE(rec->partial(*stream)->tokens.empty());
}

TEST(OnlineRecognizer, ModelErrors) {
  auto files = speech_test::streaming_files();
  files.joiner = "/nonexistent/joiner.onnx";
  auto missing = OnlineRecognizer::create(files, 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().as<SpeechError::Missing>());
  // The offline encoder has none of the streaming model's states: the library
  // would end the process at the first decode.
  files = speech_test::streaming_files();
  // Every file exists, so the path check passes and the refusal has to come from looking at the
  // model itself.
  files.encoder = speech_test::offline_files().encoder;
  auto wrong = OnlineRecognizer::create(files, 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().cause().chain(), "speech.preview.cannot_load");
}

}  // namespace
