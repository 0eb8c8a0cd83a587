/*
 * Tests the offline recogniser from its helpers up to the whole engine. The first part needs no
 * model: error texts, paths handed to the engine, placing token times on the characters of a text,
 * confidence, and the modelling unit of a vocabulary. The second part loads the generated models,
 * recognises a spoken sentence, and checks the length limits and the refusal of bad files. The
 * last part follows hotword terms from the caller through temporary files into the engine; its
 * fixture redirects TMPDIR so that anything left behind would be seen.
 */
#include "speech/recognizer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "fixtures.hpp"
#include "models/manifest.hpp"
#include "contract/session/queries.hpp"
#include "speech/temp_files.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::speech::char_positions;
using core::speech::char_samples;
using core::speech::Recognizer;
using core::speech::SpeechError;
using core::speech::Token;
namespace recognizer = core::speech::recognizer;

// ---- errors ----

TEST(SpeechErrorText, EachKindHasItsTextAndCause) {
  const struct {
    SpeechError error;
    const char* text;
    const char* cause;
  } cases[] = {
      {SpeechError::Missing{"/m/enc.onnx"}, "model file missing: /m/enc.onnx", "speech.missing"},
      {SpeechError::CannotLoad{core::speech::RECOGNIZER}, "could not load the recognizer", "speech.recognizer.cannot_load"},
      {SpeechError::CannotLoad{core::speech::VOICE_DETECTOR}, "could not load the voice activity detector",
       "speech.vad.cannot_load"},
      {SpeechError::CannotLoad{core::speech::EMBEDDER}, "could not load the speaker embedding extractor",
       "speech.embedder.cannot_load"},
      {SpeechError::CannotLoad{"something else"}, "could not load the something else", "speech.other.cannot_load"},
      {SpeechError::BadPath{"/m/x"}, "/m/x is not a path this platform can pass to sherpa-onnx", "speech.bad_path"},
      {SpeechError::Failed{core::log::Cause::make("no_stream"), "no stream", core::speech::CAPTION_PREVIEW},
       "the caption preview failed: no stream", "speech.preview.no_stream"},
  };
  // The message and the cause chain are checked apart, as they differ in detail: a missing file's
  // path is in the message but not in the cause.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.cause().chain(), c.cause);
  }
}

TEST(EnginePath, MissingThenBadPathThenTheText) {
  test_support::TempDir tmp("speech");
  test_support::spill(tmp / "m.onnx", "x");
  EXPECT_EQ(*core::speech::engine_path(tmp / "m.onnx"), (tmp / "m.onnx").string());
  EXPECT_TRUE(core::speech::engine_path(tmp / "none.onnx").error().as<SpeechError::Missing>());
  // The string is built with its length, so the NUL and the "x" after it stay in the path. A C
  // function would stop at the NUL and see the existing m.onnx instead, which is why such a path
  // has to be refused.
  const std::filesystem::path with_nul((tmp / "m.onnx").string() + std::string(1, '\0') + "x");
  EXPECT_TRUE(core::speech::engine_path(with_nul).error().as<SpeechError::BadPath>());
}

// ---- character times ----

TEST(CharPositions, TokensPlacedOnTheTextGiveOneTimePerCharacter) {
  const std::vector<Token> open_door{{"\u2581open", 0.2}, {"\u2581door", 0.8}};
  auto got = char_positions("open door", open_door);
  ASSERT_TRUE(got);
  // "open" sets characters 0 to 3 to 0.2, the space at 4 keeps that time, and "door" sets 5 to 8
  // to 0.8, nine times for nine characters.
  EXPECT_EQ(*got, (std::vector<double>{0.2, 0.2, 0.2, 0.2, 0.2, 0.8, 0.8, 0.8, 0.8}));
  // Characters before the first token take its time; times never go back.
  EXPECT_EQ(*char_positions("  ab", {{"a", 0.5}, {"b", 0.3}}), (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
  // Counted in characters, not bytes: each of these takes three bytes in UTF-8 but gets one time.
  EXPECT_EQ(*char_positions("会议", {{"会", 1.0}, {"议", 1.5}}), (std::vector<double>{1.0, 1.5}));
  // Tokens with nothing but marks and spaces are skipped.
  EXPECT_EQ(*char_positions("a", {{"\u2581", 0.1}, {"a", 0.4}}), std::vector<double>{0.4});
}

TEST(CharPositions, TokensThatCannotBePlacedGiveNothing) {
  const struct {
    const char* text;
    std::vector<Token> tokens;
  } cases[] = {
      {"open door", {{"\u2581OPEN", 0.2}, {"\u2581DOOR", 0.8}}},  // case matters
      {"abcdefgh", {{"f", 0.1}}},                                  // five or more past the cursor
      {"abxabc", {{"abc", 0.1}}},  // "a" is near but "abc" does not follow there
      {"", {{"a", 0.1}}},
      {"a", {}},
      {"ab", {{"\u2581", 0.1}}},  // no token placed
      {"ab", {{"abc", 0.1}}},     // runs past the end
  };
  // The answer is all or nothing: one token that cannot be placed is enough to lose the times of
  // the whole text.
  for (const auto& c : cases) EXPECT_FALSE(char_positions(c.text, c.tokens)) << c.text;
}

TEST(CharSamples, PositionsAsSampleOffsetsFromTheBase) {
  // At 16 kHz, 0.5 s is 8000 samples and 0.50003 s is 8000.48, whose fraction is lost. Both land
  // on 32000 + 8000 = 40000.
  EXPECT_EQ(*char_samples("ab", {{"a", 0.5}, {"b", 0.50003}}, 32000), (std::vector<std::uint64_t>{40000, 40000}));
  // A time before the start gives the base itself, never an offset below it.
  EXPECT_EQ(*char_samples("a", {{"a", -0.25}}, 32000), std::vector<std::uint64_t>{32000});
  // Adding 16000 here would wrap round to a small number; the result stays at the largest value
  // instead.
  EXPECT_EQ(*char_samples("a", {{"a", 1.0}}, UINT64_MAX - 5), std::vector<std::uint64_t>{UINT64_MAX});
  EXPECT_FALSE(char_samples("x", {{"a", 0.5}}, 0));
}

TEST(Confidence, MeanLogProbabilityAsAProbability) {
  const std::vector<double> tenths{-0.1, -0.1, -0.1};
  // The mean is -0.1 and exp(-0.1) is about 0.905, which is rounded to two decimals as 0.9.
  EXPECT_DOUBLE_EQ(recognizer::confidence(tenths, 3), 0.9);
  EXPECT_DOUBLE_EQ(recognizer::confidence({}, 3), 1.0);         // no log-probabilities
  EXPECT_DOUBLE_EQ(recognizer::confidence(tenths, 2), 1.0);     // not one per token
  EXPECT_DOUBLE_EQ(recognizer::confidence({}, 0), 1.0);
  const std::vector<double> positive{0.5};
  // exp(0.5) is about 1.65, which is no probability, so the result is held at 1.
  EXPECT_DOUBLE_EQ(recognizer::confidence(positive, 1), 1.0);   // capped
  const std::vector<double> half{std::log(0.745)};
  // exp turns the logarithm back into 0.745, or 74.5 hundredths. Rounding half to even would give
  // 0.74.
  EXPECT_DOUBLE_EQ(recognizer::confidence(half, 1), 0.75);      // half away from zero
}

TEST(ModelingUnit, ChineseCharacterPiecesMakeItBilingual) {
  EXPECT_EQ(recognizer::modeling_unit({{"\u2581a", 0}, {"b", 0}}), "bpe");
  // The word-start mark is set aside before the piece is judged, so a marked single character
  // counts. The two-character piece in the next case does not.
  EXPECT_EQ(recognizer::modeling_unit({{"\u2581a", 0}, {"\u2581会", 0}}), "cjkchar+bpe");
  EXPECT_EQ(recognizer::modeling_unit({{"会议", 0}}), "bpe");
}

// ---- the engine ----

TEST(Recognizer, RecognisesSpeechIntoTimedTokens) {
  // Asks for 0 threads and gets 1, as the check on threads() shows.
  auto rec = Recognizer::create(speech_test::offline_files(), 0, {});
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->threads(), 1u);
  EXPECT_EQ(rec->hotwords(), 0u);
  const auto& audio = speech_test::a_sentence();
  // Guards the checks below against a clip that is empty or under 2 s, as when the speech could
  // not be made.
  ASSERT_GT(audio.size(), 32000u);
  const auto got = rec->recognize(audio);
  ASSERT_FALSE(got.text.empty());
  EXPECT_EQ(got.text, std::string(core::contract::session::trim_white_space(got.text)));
  EXPECT_EQ(got.lang, "");  // a transducer names no language
  EXPECT_GT(got.conf, 0.0);
  EXPECT_LT(got.conf, 1.0);  // the engine gives log-probabilities per token
  // Holds only if the confidence is already rounded to two decimals.
  EXPECT_DOUBLE_EQ(got.conf, std::round(got.conf * 100) / 100);
  ASSERT_FALSE(got.tokens.empty());
  for (std::size_t i = 1; i < got.tokens.size(); ++i) EXPECT_GE(got.tokens[i].t, got.tokens[i - 1].t);
  EXPECT_LE(got.tokens.back().t, static_cast<double>(audio.size()) / 16000.0);
  // The engine's own text and tokens map onto each other.
  auto chars = char_positions(got.text, got.tokens);
  // Ties the engine to the helpers tested above: real tokens must be placeable on the text they
  // came with.
  ASSERT_TRUE(chars);
  const auto again = rec->recognize(audio);
  // A second run on the same recogniser must match the first, so nothing may carry over from one
  // utterance to the next.
  EXPECT_EQ(again.text, got.text);
  EXPECT_EQ(again.tokens, got.tokens);
}

TEST(Recognizer, OnlyUtterancesOf85MsTo40SecondsAreRecognised) {
  auto rec = Recognizer::create(speech_test::offline_files(), 1, {});
  ASSERT_TRUE(rec);
  const auto& speech = speech_test::a_sentence();
  // Repeats the sentence from its start until n samples are filled, so the longest input is speech
  // throughout and not padded with silence. For n of 0 the loop does not run.
  auto of_length = [&](std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = speech[i % speech.size()];
    return out;
  };
  for (std::size_t n : {std::size_t{0}, recognizer::MIN_SAMPLES - 1, recognizer::MAX_SAMPLES + 1}) {
    const auto got = rec->recognize(of_length(n));
    EXPECT_TRUE(got.text.empty() && got.tokens.empty() && got.lang.empty()) << n;
    // An empty result still has a confidence of 1, the same value that confidence gives when there
    // are no log-probabilities.
    EXPECT_EQ(got.conf, 1.0) << n;
  }
  // Both limits belong to the accepted range, while one sample beyond either of them, as above,
  // does not.
  for (std::size_t n : {recognizer::MIN_SAMPLES, recognizer::MAX_SAMPLES}) {
    EXPECT_FALSE(rec->recognize(of_length(n)).tokens.empty()) << n;
  }
}

TEST(Recognizer, PathErrorsComeBeforeAnythingIsLoaded) {
  auto files = speech_test::offline_files();
  // Kept so that the second half can put the good path back; a missing tokens file would otherwise
  // be reported before the encoder's bad path.
  const auto tokens = files.tokens;
  files.tokens = "/nonexistent/tokens.txt";
  files.encoder = "/nonexistent/encoder.onnx";
  auto missing = Recognizer::create(files, 1, {});
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().as<SpeechError::Missing>());
  // Two files are missing but only one is named, which fixes the order: the tokens file is looked
  // at before the encoder.
  EXPECT_EQ(missing.error().as<SpeechError::Missing>()->path, "/nonexistent/tokens.txt");

  files.tokens = tokens;
  files.encoder = std::filesystem::path(speech_test::offline_files().encoder.string() + std::string(1, '\0') + "x");
  auto bad = Recognizer::create(files, 1, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().as<SpeechError::BadPath>());
}

// The engine library ends the process on these; the recogniser must refuse
// them with an error instead, and this test process must live on.
TEST(Recognizer, DamagedModelFilesCannotLoadAndTheProcessLivesOn) {
  test_support::TempDir tmp("speech");
  const struct {
    const char* file;
    std::string bytes;
  } cases[] = {
      {"encoder.onnx", std::string(3000, '\x5a')},                                   // not a model at all
      {"encoder.onnx", test_support::slurp(speech_test::embedder_model())},           // another kind of model
      {"joiner.onnx", test_support::slurp(speech_test::offline_files().joiner).substr(0, 1500)},  // cut short
      {"tokens.txt", "<blk> 0\na 1\n"},                                               // fewer tokens than the model's
  };
  for (const auto& c : cases) {
    test_support::TempDir one("speech");
    // A fresh copy for each case, so exactly one file is damaged and the generated models shared
    // by the other tests stay as they are.
    const auto dir = speech_test::copy_of_offline(one);
    test_support::spill(dir / c.file, c.bytes);
    auto rec = Recognizer::create(speech_test::offline_files(dir), 1, {});
    ASSERT_FALSE(rec) << c.file;
    // Must be CannotLoad and not Missing, since every file is present and only the contents are
    // wrong.
    ASSERT_TRUE(rec.error().as<SpeechError::CannotLoad>()) << c.file;
    EXPECT_EQ(rec.error().cause().chain(), "speech.recognizer.cannot_load");
  }
}

// ---- hotwords ----

class RecognizerHotwords : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hotword files go to the system temporary folder: point it at a
    // folder of the test's own, to see that nothing is left there.
    saved_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  // The environment belongs to the whole process, so later tests would otherwise inherit this
  // folder. A variable that was not set before is removed again, as setting it to an empty text
  // would not be the same.
  void TearDown() override {
    if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  bool temp_folder_empty() const { return std::filesystem::is_empty(tmp_.path()); }

  recognizer::Files with_bpe(std::string pin) const {
    auto files = speech_test::offline_files();
    files.bpe = core::models::roles::Bpe{speech_test::models() / "offline" / "bpe.model", std::move(pin)};
    return files;
  }

  test_support::TempDir tmp_{"hotwords"};
  std::optional<std::string> saved_;
};

TEST_F(RecognizerHotwords, UsableTermsBecomeTheEnginesHotwordsAndTheFilesGo) {
  // Taken from the file itself, because the models are generated and no fixed digest could be
  // written here.
  const auto pin = *core::models::manifest::sha256_file(speech_test::models() / "offline" / "bpe.model");
  auto rec = Recognizer::create(with_bpe(pin), 2, {"the/go", "GPT-4", "会议", "星期"});
  ASSERT_TRUE(rec) << rec.error().message();
  // "the/go" gives two lines and "会议" one, which makes 3. The other two terms appear in dropped()
  // under their numbers 2 and 4.
  EXPECT_EQ(rec->hotwords(), 3u);
  EXPECT_EQ(rec->threads(), 2u);
  EXPECT_EQ(rec->dropped(), (std::vector<core::speech::hotwords::Dropped>{
                                {"GPT-4", 2, core::speech::hotwords::Why::digit},
                                {"星期", 4, core::speech::hotwords::Why::unspellable}}));
  // The recogniser is still alive here, so its files are gone as soon as it has been created and
  // not only when it is destroyed.
  EXPECT_TRUE(temp_folder_empty());
  EXPECT_FALSE(rec->recognize(speech_test::a_sentence()).text.empty());

  // A model pinned "TODO" is read without a digest check.
  auto todo = Recognizer::create(with_bpe("TODO"), 1, {"the"});
  ASSERT_TRUE(todo);
  EXPECT_EQ(todo->hotwords(), 1u);
}

TEST_F(RecognizerHotwords, WithoutAUsableVocabularyTheRecogniserRunsWithoutHotwords) {
  const auto pin = *core::models::manifest::sha256_file(speech_test::models() / "offline" / "bpe.model");
  const struct {
    recognizer::Files files;
    std::vector<std::string> terms;
    std::size_t dropped;
  } cases[] = {
      {speech_test::offline_files(), {"the"}, 0},                 // no BPE model
      {with_bpe(std::string(64, '0')), {"the"}, 0},               // a digest that differs
      {with_bpe(pin), {"R&D", "x1"}, 2},                          // every term dropped
      {with_bpe(pin), {}, 0},                                     // no terms
  };
  // A recogniser comes back in each case, without hotwords. Terms are listed as dropped only where
  // there was a vocabulary to judge them by: the first two cases report 0 although "the" was not
  // used.
  for (const auto& c : cases) {
    auto rec = Recognizer::create(c.files, 1, c.terms);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->hotwords(), 0u);
    EXPECT_EQ(rec->dropped().size(), c.dropped);
    EXPECT_TRUE(temp_folder_empty());
  }
}

TEST_F(RecognizerHotwords, PrivateFilesAreOnlyTheOwnersAndGoWithTheirHolder) {
  // Declared outside the block so that the paths outlive the holder and can be looked up once it
  // is gone.
  std::filesystem::path folder, file;
  {
    auto files = core::speech::PrivateFiles::make();
    ASSERT_TRUE(files);
    folder = files->folder();
    auto written = files->write("hotwords", "the\n");
    ASSERT_TRUE(written);
    file = *written;
    // The same name and contents once more, to see that the name of the file on disk is not made
    // from them alone.
    auto again = files->write("hotwords", "the\n");
    ASSERT_TRUE(again);
    EXPECT_NE(*again, file);  // never a predictable name
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask leaves only the permission bits, as st_mode also holds the file type. 0700 lets
    // only the owner list or enter the folder, and 0600 lets only the owner read or write the
    // file.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test_support::slurp(file), "the\n");
  }
  // The holder went out of scope at the brace above and took both files and their folder with it,
  // with no call needed.
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(temp_folder_empty());
}

}  // namespace
