/*
 * Checks how a library's voiceprint store is located, read, written, locked and searched for
 * usable vectors. Reading has two layers: the outer result fails on a file that is refused, while
 * the optional inside is empty when there is no file. Most file tests spill text or a fixture into
 * a temporary library, read it into a Voiceprints value, and compare that value or the text
 * written back. An update has to read and write through the one object that Voiceprints::lock
 * returns, which the last test shows with two processes.
 */
#include "contract/session/voiceprints.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/children.hpp"

#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace voiceprints_test {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using session::Person;
using session::Voiceprints;
using test_support::named_file;
using test_support::slurp;
using test_support::spill;

// Contains lower-case letters, which the usable test turns to upper case to get a hash that must
// not match.
constexpr std::string_view sha = "3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8551";

fs::path fixture(std::string_view name) { return test_support::data_path({"session", "voiceprints", name}); }

// A store without people. Its model and hash are the ones the usable test asks for, so a mismatch
// there comes from what that test changes.
Voiceprints store(std::uint32_t dim) {
  Voiceprints s;
  s.impl = "sherpa-onnx";
  s.model = "campplus.onnx";
  s.model_sha256 = std::string(sha);
  s.dim = dim;
  return s;
}

// The length is independent of any store's dim, so a test can build a person whose vector does not
// fit. Samples start at 1, which the enrolment count at the end relies on.
Person person(std::size_t length, float value = 0.5f) {
  Person p;
  p.vector.assign(length, value);
  p.samples = 1;
  p.enrolled_s = 10.0;
  p.updated_at = "2024-05-01T09:30:00Z";
  return p;
}

class VoiceprintsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = root_ / "library";
    // Made up front because tests spill files straight into it.
    fs::create_directories(library_ / ".quorvel");
  }
  // Spelled out by hand, not taken from Voiceprints::path, so the path test compares two
  // independent answers.
  fs::path file() const { return library_ / ".quorvel" / "voiceprints.json"; }

  test_support::TempHome tmp_{"voiceprints"};
  fs::path root_ = tmp_.path();
  fs::path library_;
};

TEST_F(VoiceprintsTest, PathIsInTheLibraryDataFolder) { EXPECT_EQ(Voiceprints::path(library_), file()); }

TEST_F(VoiceprintsTest, MissingFileIsNoStore) {
  auto got = Voiceprints::read(library_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->has_value());
  // Even a library folder that does not exist counts as having no store, not as an error.
  auto bare = Voiceprints::read(root_ / "no-library");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->has_value());
}

TEST_F(VoiceprintsTest, FullFileReadsEveryField) {
  const auto original = slurp(fixture("full.json"));
  spill(file(), original);
  auto got = Voiceprints::read(library_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const Voiceprints& s = **got;
  EXPECT_TRUE(s.by_source);
  EXPECT_EQ(s.dim, 3u);
  ASSERT_EQ(s.people.size(), 2u);
  // Compared exactly: the decimal text has to come back as the very same float, also for -1/3,
  // which has no finite binary form.
  EXPECT_EQ(s.people.at("Anna").vector, (std::vector<float>{0.1f, -1.0f / 3.0f, 1.0f}));
  EXPECT_EQ(s.people.at("Anna").samples, 4u);
  EXPECT_EQ(s.people.at("Anna").enrolled_s, 61.25);
}

TEST_F(VoiceprintsTest, OlderStoreReadsWithoutBySourceAndIsRewrittenInNameOrder) {
  // Keys in another order, the older by_track, an unknown key in a person, whole numbers for floats.
  spill(file(), slurp(fixture("older.json")));
  auto got = Voiceprints::read(library_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  // The older by_track key is accepted but does not set by_source.
  EXPECT_FALSE((*got)->by_source);
  ASSERT_TRUE(Voiceprints::write(library_, **got).has_value());
  // Compares the whole file, so key order, the order of people and number format all count.
  EXPECT_EQ(slurp(file()), slurp(fixture("older.rewritten.json")));
}

TEST_F(VoiceprintsTest, FloatsAreWrittenShortestAndReadBackExactly) {
  auto s = store(5);
  Person p = person(0);
  // Five values to match the dim of 5. They cover fractions without an exact binary form, very
  // small magnitudes, and 16777216, which is 2 to the 24th, where floats stop holding every whole
  // number.
  p.vector = {0.1f, 1.0f / 3.0f, 1e-8f, 16777216.0f, -2.5e-38f};
  p.enrolled_s = 2.0;
  s.people["Anna"] = p;
  ASSERT_TRUE(Voiceprints::write(library_, s).has_value());
  const auto text = slurp(file());
  // A float widened to double before printing would show as 0.10000000149011612.
  EXPECT_NE(text.find("\n        0.1,\n"), std::string::npos) << text;
  // A whole number keeps its .0, so it still reads as a float.
  EXPECT_NE(text.find("\"enrolled_s\": 2.0,"), std::string::npos) << text;
  auto back = Voiceprints::read(library_);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, s);
}

TEST_F(VoiceprintsTest, WriteMakesTheDataFolderAndTheGateGuardsIt) {
  // Has no .quorvel folder yet, so the write must create it.
  fs::path fresh = root_ / "fresh";
  fs::create_directories(fresh);
  ASSERT_TRUE(Voiceprints::write(fresh, store(2)).has_value());
  EXPECT_TRUE(fs::exists(fresh / ".quorvel" / "voiceprints.json"));

  // A library_version of 3 is newer than this code accepts. Both write and lock are refused, so an
  // update is stopped before it reads anything.
  spill(library_ / ".quorvel" / "config.json", R"({"library_version": 3, "default_lang": "en"})");
  auto w = Voiceprints::write(library_, store(2));
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().as_too_new(), nullptr);
  // The refusal comes before any file is made.
  EXPECT_FALSE(fs::exists(file()));
  auto held = Voiceprints::lock(library_);
  ASSERT_FALSE(held.has_value());
  EXPECT_NE(held.error().as_too_new(), nullptr);
}

TEST_F(VoiceprintsTest, RefusedFormsNameTheFile) {
  // The shared start of most cases, without its opening brace, which each case adds in front.
  const std::string head = fmt::format(R"("impl": "sherpa-onnx", "model": "m.onnx", "model_sha256": "{}")", sha);
  const std::string anna = R"("Anna": {"vector": [0.5], "samples": 1, "enrolled_s": 1.0, "updated_at": "t"})";
  // The message is looked for as a substring, and an empty one matches at position 0, so those
  // cases check only the failure and the file name. The numbers sit just outside or far beyond a
  // limit: 4294967296 is one more than a u32 holds, and 1e400 exceeds the largest double, about
  // 1.8e308.
  struct Case {
    std::string what, text, message;
  } cases[] = {
      {"empty file", "", ""},
      {"no impl", R"({"model": "m", "model_sha256": "x", "dim": 1, "people": {}})", "missing field `impl`"},
      {"no model", R"({"impl": "i", "model_sha256": "x", "dim": 1, "people": {}})", "missing field `model`"},
      {"no hash", R"({"impl": "i", "model": "m", "dim": 1, "people": {}})", "missing field `model_sha256`"},
      {"no dim", "{" + head + R"(, "people": {}})", "missing field `dim`"},
      {"no people", "{" + head + R"(, "dim": 1})", "missing field `people`"},
      {"null people", "{" + head + R"(, "dim": 1, "people": null})", "missing field `people`"},
      {"dim negative", "{" + head + R"(, "dim": -1, "people": {}})", "u32"},
      {"dim a fraction", "{" + head + R"(, "dim": 1.5, "people": {}})", "u32"},
      {"dim beyond 32 bits", "{" + head + R"(, "dim": 4294967296, "people": {}})", "u32"},
      {"by_source a word", "{" + head + R"(, "dim": 1, "by_source": "yes", "people": {}})", "invalid type"},
      {"dim twice", "{" + head + R"(, "dim": 1, "dim": 1, "people": {}})", "duplicate field `dim`"},
      {"person twice", "{" + head + R"(, "dim": 1, "people": {)" + anna + ", " + anna + "}}", "duplicate field `Anna`"},
      {"person without samples",
       "{" + head + R"(, "dim": 1, "people": {"Anna": {"vector": [], "enrolled_s": 1.0, "updated_at": "t"}}})",
       "missing field `samples`"},
      {"person without vector",
       "{" + head + R"(, "dim": 1, "people": {"Anna": {"samples": 1, "enrolled_s": 1.0, "updated_at": "t"}}})",
       "missing field `vector`"},
      {"element a string",
       "{" + head +
           R"(, "dim": 1, "people": {"Anna": {"vector": ["1"], "samples": 1, "enrolled_s": 1.0, "updated_at": "t"}}})",
       "invalid type"},
      {"number beyond a double",
       "{" + head +
           R"(, "dim": 1, "people": {"Anna": {"vector": [1], "samples": 1, "enrolled_s": 1e400, "updated_at": "t"}}})",
       "number overflow"},
      {"second object", "{" + head + R"(, "dim": 1, "people": {}} {})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spill(file(), c.text);
    auto got = Voiceprints::read(library_);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(named_file(got.error()), "voiceprints.json");
    EXPECT_NE(got.error().message().find(c.message), std::string::npos) << got.error().message();
  }
}

TEST(VoiceprintsUsable, OnlyAnExactEmbedderGetsVectorsOfItsDimension) {
  auto s = store(192);
  s.people["Zoe"] = person(192);
  s.people["Anna"] = person(192, 0.25f);
  // One element short of the store's dim, so Bo is left out although the model matches; two of the
  // three people remain.
  s.people["Bo"] = person(191);
  auto got = s.usable("campplus.onnx", sha, 192);
  ASSERT_EQ(got.size(), 2u);
  // Name order, not insertion order: Zoe was added first.
  EXPECT_EQ(got[0].first, "Anna");
  EXPECT_EQ(got[1].first, "Zoe");
  // Borrowed from the store, not copied.
  EXPECT_EQ(got[0].second.data(), s.people.at("Anna").vector.data());
  // The name is borrowed as well, so the result is usable only while the store lives and Anna's
  // entry stays in it.
  EXPECT_EQ(got[0].first.data(), s.people.find("Anna")->first.data());
  EXPECT_EQ(s.usable(core::pipeline::enroll::StoreModel{"campplus.onnx", std::string(sha)}, 192).size(), 2u);

  std::string upper(sha);
  // The cast to unsigned char matters because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The hash is compared letter by letter, so the same digits in upper case do not match.
  EXPECT_TRUE(s.usable("campplus.onnx", upper, 192).empty());
  EXPECT_TRUE(s.usable("campplus.onnx", sha, 512).empty());
  EXPECT_TRUE(s.usable("other.onnx", sha, 192).empty());
  auto other_impl = s;
  // A single trailing space is enough to make it another embedder.
  other_impl.impl = "sherpa-onnx ";
  EXPECT_TRUE(other_impl.usable("campplus.onnx", sha, 192).empty());
  auto by_source = s;
  by_source.by_source = true;
  // by_source has no say in which vectors are usable.
  EXPECT_EQ(by_source.usable("campplus.onnx", sha, 192).size(), 2u);
}

TEST_F(VoiceprintsTest, TwoProcessesEnrollingAtOnceLoseNoPersonAndNoEnrolment) {
  constexpr int per_child = 15;
  auto enroll = [&](int child) {
    for (int i = 0; i < per_child; ++i) {
      // Taken anew in each round and dropped at its end, so the two processes can interleave
      // between rounds but not within one.
      auto held = Voiceprints::lock(library_);
      // Each step has its own exit status, so a failing child shows which one went wrong.
      if (!held) return 2;
      auto read = held->read();
      if (!read) return 3;
      // Whichever process comes first finds no store and starts one with dim 2, the length of the
      // vectors added below.
      Voiceprints s = read->value_or(store(2));
      s.by_source = true;
      s.people[fmt::format("child{}-{:02}", child, i)] = person(2);
      // try_emplace adds Shared only if absent; otherwise it yields the stored entry, so the count
      // carries on from the other process's last write.
      auto& shared = s.people.try_emplace("Shared", person(2)).first->second;
      shared.samples = shared.samples + 1;
      ::usleep(500);  // widen the window between read and write
      if (!held->write(s)) return 4;
    }
    return 0;
  };
  for (int status : test_support::in_children(2, [&](int c) { return enroll(c + 1); })) {
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto got = Voiceprints::read(library_);
  ASSERT_TRUE(got.has_value() && got->has_value());
  // 2 * 15 names of their own plus Shared makes 31.
  EXPECT_EQ((*got)->people.size(), 2u * per_child + 1);
  // person(2) starts at one sample; every enrolment adds one.
  EXPECT_EQ((*got)->people.at("Shared").samples, 1u + 2 * per_child);
  // The lock file stays behind after the last release.
  EXPECT_TRUE(fs::exists(library_ / ".quorvel" / "voiceprints.json.lock"));
}

}  // namespace voiceprints_test
