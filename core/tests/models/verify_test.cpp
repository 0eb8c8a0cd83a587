/*
 * Exercises the check of model files against their pinned digests and the cache that saves hashing
 * them again. verify::verified reads the cache file beside the models folder, hashes the files
 * whose size or modification time differ from it, and saves the outcome for the next call. The
 * fixture writes files with matching pins through entry(), shifts their times with set_mtime and
 * counts the hashing through counting(). State passes between calls in two places, the cache file
 * and hashed_, so the order of calls within a test matters.
 */
#include "models/verify.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::models::manifest::ModelEntry;
using core::models::manifest::ModelFile;
namespace verify = core::models::verify;

class Verify : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"verify"};
  std::filesystem::path models_ = tmp_ / "models";
  // Paths in the order they were hashed, added up over calls; a test that counts a later run must
  // clear it first.
  std::vector<std::filesystem::path> hashed_;

  verify::Hasher counting() {
    // The callable holds this, so it must not outlive the fixture.
    return [this](const std::filesystem::path& p) {
      hashed_.push_back(p);
      return core::models::manifest::sha256_file(p);
    };
  }

  // An entry whose files are written with the given texts, pinned to their
  // digests unless a pin is given.
  ModelEntry entry(const std::string& name, std::vector<std::pair<std::string, std::string>> files,
                   std::vector<std::string> pins = {}) {
    ModelEntry e;
    e.name = name;
    e.version = "1";
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The folder is derived from name and version, so both are set before this call.
      const auto path = e.dir(models_) / files[i].first;
      test_support::spill(path, files[i].second);
      ModelFile f;
      f.path = files[i].first;
      f.sha256 = i < pins.size() ? pins[i] : *core::models::manifest::sha256_file(path);
      e.files.push_back(f);
    }
    return e;
  }

  void set_mtime(const std::filesystem::path& p, std::int64_t sec, long nsec = 0) {
    // utimensat takes access time and then modification time; both get the same value.
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  std::string cache_text() { return test_support::slurp(verify::cache_path(models_)); }
};

TEST_F(Verify, HashesOnceThenOnlyFilesWhoseSizeOrTimeChanged) {
  std::vector<ModelEntry> entries{entry("asr", {{"encoder.onnx", "enc"}, {"onnx/joiner.onnx", "join"}})};
  ASSERT_TRUE(verify::verified(models_, entries, counting()));
  EXPECT_EQ(hashed_.size(), 2u);
  EXPECT_EQ(verify::load(models_).size(), 2u);
  // Keys are the model's folder name and the file's path within it, so one cache can serve several
  // models.
  EXPECT_TRUE(verify::load(models_).contains("asr-1/onnx/joiner.onnx"));

  hashed_.clear();
  ASSERT_TRUE(verify::verified(models_, entries, counting()));  // a later run: nothing hashed
  EXPECT_TRUE(hashed_.empty());

  const auto joiner = entries[0].path_of(models_, entries[0].files[1]);
  // The new time lies in the past and the bytes are unchanged: a differing time, not just a newer
  // one, causes a new hash, which then passes.
  set_mtime(joiner, 1700000000);
  ASSERT_TRUE(verify::verified(models_, entries, counting()));
  EXPECT_EQ(hashed_, std::vector<std::filesystem::path>{joiner});
}

TEST_F(Verify, ASameSizedChangeIsSeenOnlyWhenTheTimeMoves) {
  std::vector<ModelEntry> entries{entry("asr", {{"encoder.onnx", "enc"}})};
  const auto path = entries[0].path_of(models_, entries[0].files[0]);
  set_mtime(path, 1700000000, 123456789);
  ASSERT_TRUE(verify::verified(models_, entries));
  // The new text has the same 3 bytes of length, and writing it moves the time, so the next line
  // puts the old time back. Size and time then equal the cached pair.
  test_support::spill(path, "ENC");
  set_mtime(path, 1700000000, 123456789);
  EXPECT_TRUE(verify::verified(models_, entries));  // passes from the cache
  set_mtime(path, 1700000001);
  auto bad = verify::verified(models_, entries);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().model, "asr");
  EXPECT_EQ(bad.error().file, "encoder.onnx");
  EXPECT_EQ(bad.error().cause.chain(), "models.hash");
  EXPECT_FALSE(verify::load(models_).contains("asr-1/encoder.onnx"));  // forgotten, and saved
}

TEST_F(Verify, TheFirstBadFileEndsTheCheck) {
  // The given pin is well formed but wrong for "a"; the second entry gets a correct one, so it
  // could not be what fails.
  std::vector<ModelEntry> entries{entry("asr", {{"a.onnx", "a"}}, {std::string(64, '0')}),
                                  entry("vad", {{"v.onnx", "v"}})};
  auto bad = verify::verified(models_, entries, counting());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().model, "asr");
  EXPECT_EQ(hashed_.size(), 1u);  // the other entry was not looked at
}

TEST_F(Verify, MissingOptionalAndUnpinnedFilesArePassedOver) {
  auto e = entry("asr", {{"a.onnx", "a"}, {"todo.onnx", "t"}, {"bpe.model", "b"}}, {"", "TODO", std::string(64, '1')});
  // The empty pin above just holds the place so that the later pins line up with their files; the
  // real digest goes in here.
  e.files[0].sha256 = *core::models::manifest::sha256_file(e.path_of(models_, e.files[0]));
  e.files[2].optional = true;  // wrong pin, but optional
  // entry() writes each file it is given, so a pinned file that is absent from disk has to be
  // added afterwards.
  ModelFile gone;
  gone.path = "gone.onnx";
  gone.sha256 = std::string(64, '2');
  e.files.push_back(gone);
  const std::vector<ModelEntry> entries{e};
  ASSERT_TRUE(verify::verified(models_, entries, counting()));
  // Of four files just a.onnx is hashed. The optional one is on disk with a wrong pin and is still
  // not looked at.
  EXPECT_EQ(hashed_.size(), 1u);
  EXPECT_EQ(verify::load(models_).size(), 1u);  // the file pinned "TODO" is never cached
}

TEST_F(Verify, RememberRecordsOrForgetsEveryFileOfAnEntry) {
  auto good = entry("asr", {{"a.onnx", "a"}, {"t.onnx", "t"}}, {"", "TODO"});
  // This pin does not match the text, yet the file is recorded below, which shows that remember
  // does no hashing.
  good.files[0].sha256 = std::string(64, '3');  // remember trusts the caller's check
  const std::vector<std::pair<ModelEntry, bool>> passed{{good, true}};
  verify::remember(models_, passed);
  auto cache = verify::load(models_);
  EXPECT_TRUE(cache.contains("asr-1/a.onnx"));
  EXPECT_FALSE(cache.contains("asr-1/t.onnx"));
  // A "TODO" key that somehow got in is removed.
  cache["asr-1/t.onnx"] = {1, 1};
  test_support::spill(verify::cache_path(models_), verify::serialise(cache));
  const std::vector<std::pair<ModelEntry, bool>> failed{{good, false}};
  verify::remember(models_, failed);
  // Both keys are dropped, and the file stays as an empty object instead of being deleted.
  EXPECT_EQ(cache_text(), "{}");
}

TEST_F(Verify, TheCacheFileFormAndWhatReadsAsEmpty) {
  EXPECT_EQ(verify::cache_path(models_), tmp_ / "models-verified.json");
  // With a parent folder the cache lies next to the models folder; a bare relative name puts it
  // inside.
  EXPECT_EQ(verify::cache_path("models"), std::filesystem::path("models") / "models-verified.json");
  // Listed b before a, while the expected text has a first: the output is ordered by key, whatever
  // the insertion order.
  const verify::Cache cache{{"b/x", {5, -1500}}, {"a/y", {7, 1700000000123}}};
  EXPECT_EQ(verify::serialise(cache),
            "{\n  \"a/y\": {\n    \"size\": 7,\n    \"mtime_ms\": 1700000000123\n  },\n"
            "  \"b/x\": {\n    \"size\": 5,\n    \"mtime_ms\": -1500\n  }\n}");
  test_support::spill(verify::cache_path(models_), verify::serialise(cache));
  EXPECT_EQ(verify::load(models_), cache);
  // Among these are a missing field, a repeated key, a negative size and an entry that is no
  // object. One bad entry makes the whole cache read as empty, which costs a new hash and not an
  // error.
  const char* empty[] = {
      "[]", "not json", R"({"a": {"size": 1}})", R"({"a": {"size": 1, "mtime_ms": 2, "size": 3}})",
      R"({"a": {"size": -1, "mtime_ms": 2}})", R"({"a": 5})",
  };
  for (const char* text : empty) {
    test_support::spill(verify::cache_path(models_), text);
    EXPECT_TRUE(verify::load(models_).empty()) << text;
  }
  // An unknown field is ignored, unlike a repeated one.
  test_support::spill(verify::cache_path(models_), R"({"a": {"size": 1, "mtime_ms": 2, "extra": true}})");
  EXPECT_EQ(verify::load(models_).at("a"), (verify::Seen{1, 2}));
  // A broken cache is replaced whole by the next save.
  test_support::spill(verify::cache_path(models_), "[]");
  std::vector<ModelEntry> entries{entry("vad", {{"v.onnx", "v"}})};
  ASSERT_TRUE(verify::verified(models_, entries));
  EXPECT_EQ(verify::load(models_).size(), 1u);
}

TEST_F(Verify, TimesBefore1970AreNegative) {
  // 1 s and 999999999 ns is 1999.999999 ms, cut to 1999.
  EXPECT_EQ(verify::mtime_ms({1, 999999999}), 1999);
  // The nanoseconds count forward from the whole second even before 1970: -2000 ms + 500 ms =
  // -1500 ms.
  EXPECT_EQ(verify::mtime_ms({-2, 500000000}), -1500);  // 1.5 s before
  EXPECT_EQ(verify::mtime_ms({-1, 0}), -1000);
  std::vector<ModelEntry> entries{entry("vad", {{"v.onnx", "v"}})};
  // The same time taken through a real file, so the value also survives stat, saving and loading.
  set_mtime(entries[0].path_of(models_, entries[0].files[0]), -2, 500000000);
  ASSERT_TRUE(verify::verified(models_, entries));
  EXPECT_EQ(verify::load(models_).at("vad-1/v.onnx").mtime_ms, -1500);
}

}  // namespace
