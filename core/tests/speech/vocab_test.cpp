/*
 * Checks how a speech model's vocabulary is read from its protobuf message, compared with the
 * tokens file beside it, and printed with scores. Small encoders build the messages byte by byte,
 * so a test can also make ones that are cut short or otherwise broken. The fixture writes such a
 * model and its tokens to a temporary folder for the checks that need files, and the last test
 * runs on a real model's files.
 */
#include "models/vocab.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "fixtures.hpp"
#include "models/manifest.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::models::vocab::checked;
using core::models::vocab::list;
using core::models::vocab::pieces;
using core::models::vocab::score_text;
using Kind = core::models::vocab::VocabError::Kind;

// Protobuf's base-128 number, lowest seven bits first, with the high bit set while more bytes
// follow: 300 gives AC 02. The loop body runs before its test, so 0 still gives one byte.
std::string varint(std::uint64_t n) {
  std::string out;
  do {
    std::uint8_t b = n & 0x7F;
    n >>= 7;
    out += static_cast<char>(n ? (b | 0x80) : b);
  } while (n);
  return out;
}

// Wire type 2: the tag, the payload's length, then the payload. Field 1 holding "x" becomes 0A 01
// 78. Messages nest by passing one field's bytes as another's payload.
std::string bytes_field(int number, std::string_view payload) {
  return varint(static_cast<std::uint64_t>(number) << 3 | 2) + varint(payload.size()) + std::string(payload);
}

// Wire type 5: four bytes, lowest first whatever the host's byte order. 1.0f is 3F800000, written
// as 00 00 80 3F.
std::string float_field(int number, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  std::string out = varint(static_cast<std::uint64_t>(number) << 3 | 5);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
  return out;
}

// A model message of pieces with their scores, plus an unrelated field.
std::string model_of(const std::vector<std::pair<std::string, float>>& list) {
  // An empty list still yields the unrelated field, so the model has bytes but no pieces.
  std::string out;
  for (const auto& [text, score] : list) out += bytes_field(1, bytes_field(1, text) + float_field(2, score));
  return out + bytes_field(2, bytes_field(1, "trainer"));
}

// The cases sit on both sides of each switch in notation: 0.00012 and 1e15 are written out,
// 0.00001 and 1e16 take an exponent of at least two digits. Whole numbers keep ".0" and negative
// zero its sign. A float shows the digits of its double value, hence the long text for -0.1f.
TEST(VocabScore, ShortestTextThatReadsBack) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {-10.0, "-10.0"},    {-3.25, "-3.25"},       {0.00012, "0.00012"},
      {0.00001, "1e-05"},  {1.5e16, "1.5e+16"},    {static_cast<double>(-0.1f), "-0.10000000149011612"},
      {0.0, "0.0"},        {-0.0, "-0.0"},         {100.0, "100.0"},
      {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.25e-7, "1.25e-07"},
      {123.5, "123.5"},    {1e100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(score_text(c.value), c.text) << c.value;
}

TEST(VocabPieces, ReadsPiecesInOrderWithTheLaterFieldWinning) {
  std::string twice = bytes_field(1, "x") + float_field(2, 1.0f) + bytes_field(1, "y") + float_field(2, -2.0f);
  // A varint field (the piece type) and a 64-bit field are passed over.
  twice += varint(3 << 3 | 0) + varint(300) + varint(4 << 3 | 1) + std::string(8, '\0');
  const std::string model = bytes_field(1, twice) + bytes_field(1, bytes_field(1, "z")) + bytes_field(5, "ignored");
  auto got = pieces(model);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (core::models::vocab::Piece{"y", -2.0f}));
  EXPECT_EQ((*got)[1], (core::models::vocab::Piece{"z", 0.0f}));  // no score: 0
}

TEST(VocabPieces, BrokenMessagesGiveNothing) {
  // The last field promises 9 bytes; with 3 cut off only 6 remain. That field holds no piece, so
  // even a passed-over field must be complete.
  const std::string good = model_of({{"a", -1.0f}});
  const std::string cases[] = {
      good.substr(0, good.size() - 3),                  // cut inside a length-delimited field
      bytes_field(1, float_field(2, 1.0f)),              // a piece without text
      bytes_field(1, bytes_field(1, "\xFF")),            // text that is not UTF-8
      varint(1 << 3 | 3),                                // a wire type that is not read
      std::string(11, '\x80'),                           // a varint longer than 10 bytes
  };
  for (const auto& bytes : cases) EXPECT_FALSE(pieces(bytes));
  EXPECT_TRUE(pieces(""));  // no fields at all is a message, of no pieces
}

// Each test gets its own folder, empty until files are written. `tmp_` must stay declared before
// the two paths, which are built from it during initialization.
class VocabChecked : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"vocab"};
  std::filesystem::path model_ = tmp_ / "bpe.model";
  std::filesystem::path tokens_ = tmp_ / "tokens.txt";

  void write(const std::string& model, const std::string& tokens) {
    test_support::spill(model_, model);
    test_support::spill(tokens_, tokens);
  }
  // Needs the model written first: the result is dereferenced unchecked.
  std::string digest() { return *core::models::manifest::sha256_file(model_); }
};

TEST_F(VocabChecked, PinIsComparedExactlyUnlessItIsTodo) {
  write(model_of({{"<blk>", 0.0f}, {"\u2581a", -1.0f}}), "<blk> 0\n\u2581a 1\n");
  EXPECT_TRUE(checked(model_, "TODO", tokens_));
  EXPECT_TRUE(checked(model_, digest(), tokens_));
  std::string upper = digest();
  // The same hash in capitals must fail, which shows the pin is compared as text.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto bad = checked(model_, upper, tokens_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::HashMismatch);
  EXPECT_EQ(bad.error().path, model_);
}

TEST_F(VocabChecked, EachProblemHasItsKind) {
  const float inf = std::numeric_limits<float>::infinity();
  // Malformed cases are faults in the model itself, and Mismatch cases are sound models whose
  // tokens differ, by an extra id or by swapped ones. A model without pieces is refused here
  // although `pieces` accepts an empty message.
  const struct {
    std::string model;
    std::string tokens;
    Kind kind;
  } cases[] = {
      {model_of({}), "", Kind::Malformed},
      {model_of({{"a b", -1.0f}}), "a b 0\n", Kind::Malformed},
      {model_of({{"a\u3000", -1.0f}}), "a 0\n", Kind::Malformed},  // ideographic space is white space
      {model_of({{"a", inf}}), "a 0\n", Kind::Malformed},
      {"\x0a\x05", "a 0\n", Kind::Malformed},
      {model_of({{"a", -1.0f}}), "a 0\nb 1\n", Kind::Mismatch},
      {model_of({{"a", -1.0f}, {"b", -2.0f}}), "b 0\na 1\n", Kind::Mismatch},
  };
  for (const auto& c : cases) {
    write(c.model, c.tokens);
    auto got = checked(model_, "TODO", tokens_);
    ASSERT_FALSE(got) << c.tokens;
    EXPECT_EQ(got.error().kind, c.kind) << c.tokens;
  }
}

TEST_F(VocabChecked, TokensLinesMapIdsToTextAndOddLinesAreSkipped) {
  std::vector<std::pair<std::string, float>> list;
  for (int i = 0; i <= 42; ++i) list.emplace_back("p" + std::to_string(i), -static_cast<float>(i));
  std::string tokens;
  // Lines run from id 41 down to 0, such as "p41", a tab and "+41", so a reader that went by line
  // position instead of the written id would fail. Id 42 is left for the last lines.
  for (int i = 41; i >= 0; --i) tokens += "p" + std::to_string(i) + "\t+" + std::to_string(i) + "\r\n";
  tokens += "lonely\n";          // no id: skipped
  tokens += "p9 nine\n";         // a bad id: skipped
  tokens += "wrong 42\n p42 42"; // a later line replaces an earlier one; the text is trimmed
  write(model_of(list), tokens);
  auto got = checked(model_, "TODO", tokens_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 43u);
}

TEST_F(VocabChecked, UnreadableNamesTheFileThatFailed) {
  // Neither file exists yet, and the model is the one reported; once it is written, the error
  // moves on to the tokens.
  auto no_model = checked(model_, "TODO", tokens_);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().kind, Kind::Unreadable);
  EXPECT_EQ(no_model.error().path, model_);
  test_support::spill(model_, model_of({{"a", -1.0f}}));
  auto no_tokens = checked(model_, "TODO", tokens_);
  ASSERT_FALSE(no_tokens);
  EXPECT_EQ(no_tokens.error().kind, Kind::Unreadable);
  EXPECT_EQ(no_tokens.error().path, tokens_);
}

TEST(VocabList, OneLinePerPieceWithItsScore) {
  EXPECT_EQ(list({}), "");
  EXPECT_EQ(list({{"<blk>", 0.0f}, {"\u2581a", -0.1f}, {"b", -0.0f}}),
            "<blk>\t0.0\n\u2581a\t-0.10000000149011612\nb\t-0.0\n");
}

TEST(VocabGenerated, TheTestModelsVocabularyChecksOut) {
  const auto dir = speech_test::models() / "offline";
  auto got = checked(dir / "bpe.model", "TODO", dir / "tokens.txt");
  // Success means the real tokens file agrees with the model piece by piece.
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].text, "<blk>");
}

}  // namespace
