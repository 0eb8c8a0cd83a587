/*
 * Tests which forms of a meeting's meta.json are read, how they are written back, and which are
 * refused and in what words. The fixture makes the folder by hand, and meeting() puts the given
 * text in place before it opens a Session, so a test chooses the exact bytes that read_meta sees.
 * A failed read must name the file and leave it as it was. The written form is also checked on a
 * Meta that was never on disk.
 */
#include "contract/session/meta.hpp"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "contract/session/session.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace meta_test {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using session::Meta;
using session::Session;
using test_support::named_file;
using test_support::slurp;
using test_support::spill;

fs::path fixture(std::string_view name) { return test_support::data_path({"session", "meta", name}); }

class MetaFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_ / "library" / "20240501-0930-weekly-sync-ab12";
    fs::create_directories(dir_ / ".quorvel");
  }

  // A meeting whose meta.json holds exactly these bytes.
  Session meeting(std::string_view meta_text) {
    // Replaces the text of an earlier call, so one test can go through many files in the same
    // folder, as the table of refused forms does.
    spill(dir_ / ".quorvel" / "meta.json", meta_text);
    auto s = Session::new_from_path(dir_);
    // ASSERT_TRUE would not compile here: on failure it returns without a value, and this function
    // has to return a Session.
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }

  test_support::TempHome tmp_{"meta"};
  fs::path root_ = tmp_.path();
  fs::path dir_;
};

TEST_F(MetaFile, FullFileReadsEveryField) {
  auto s = meeting(slurp(fixture("full.json")));
  auto meta = s.read_meta();
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_EQ(meta->id, s.id());
  EXPECT_EQ(meta->title, "周会 \"Weekly\" sync");
  EXPECT_EQ(meta->recorded_at_source, session::RecordedAt::mtime);
  EXPECT_EQ(meta->stop_reason, session::StopReason::capture_lost);
  ASSERT_TRUE(meta->schedule.has_value());
  EXPECT_EQ(*meta->schedule, (session::ScheduledBy{3, "2024-05-01T10:30:00Z"}));
  EXPECT_EQ(meta->sources, (std::vector{session::Source::mic, session::Source::system}));
  EXPECT_EQ(meta->participants, (std::vector<std::string>{"Ada", "王芳"}));
  EXPECT_EQ(meta->expected_speakers, 4u);
  EXPECT_EQ(meta->device, (session::Device{"studio", "linux-x86_64", "0.9.0"}));
}

TEST_F(MetaFile, ARecordWithNothingOptionalHasOnlyTheAlwaysKeys) {
  Meta m;
  m.id = "x";
  m.device = {"n", "p", "v"};
  const auto written = m.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  // Compared as a list, so a key that moved fails as surely as one added or lost. Sources and tags
  // are written even when empty; optionals that were never set leave no key.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "started_at", "sources", "device", "tags", "status"}));
  EXPECT_EQ(m.to_json()["tags"].dump(), "[]");

  // A participants list that is set but empty is written as [], which keeps it apart from one that
  // was never given.
  m.participants.emplace();
  EXPECT_EQ(m.to_json()["participants"].dump(), "[]");
}

TEST_F(MetaFile, EarlierBuildsFileReadsAndLosesWhatThisBuildDoesNotKnow) {
  // Unknown keys (app_id, system_scope, a device key), nulls for optionals,
  // a word as {word: null} and a missing tags list all read; the rewrite is in
  // this build's form.
  auto s = meeting(slurp(fixture("legacy.json")));
  auto meta = s.read_meta();
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_TRUE(meta->tags.empty());
  EXPECT_FALSE(meta->ended_at.has_value());
  ASSERT_TRUE(s.write_meta(*meta).has_value());
  // Whole files are compared, which pins the order of the keys and the indentation as well as the
  // values.
  EXPECT_EQ(slurp(s.meta_path()), slurp(fixture("legacy.rewritten.json")));
}

TEST_F(MetaFile, RefusedFormsFailTheWholeReadNamingTheFile) {
  const std::string good = slurp(fixture("minimal.json"));
  // Gives a copy of the good text with the first match of one piece swapped for another. The check
  // stands before replace, which throws when the piece was not found, so the report says which
  // text the fixture lacks.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  struct Case {
    const char* what;
    std::string text;
    const char* says;
  };
  // Optional keys are added by replacing the key tags with the new key followed by tags again,
  // which keeps the object well formed. In the case where the device is a text, the piece cut out
  // runs from the opening brace before name through the closing brace, leaving the comma.
  // 4294967296 is one more than the largest u32.
  const std::vector<Case> cases = {
      {"status missing", with(",\n  \"status\": \"recording\"", ""), "missing field `status`"},
      {"device missing", with("\"device\"", "\"devices\""), "missing field `device`"},
      {"device name missing", with("\"name\"", "\"names\""), "missing field `name`"},
      {"title twice", with("\"title\": \"\"", "\"title\": \"a\", \"title\": \"b\""), "duplicate field `title`"},
      {"source word in capitals", with("\"sources\": []", "\"sources\": [\"Mic\"]"), "unknown variant `Mic`"},
      {"recorded_at_source in capitals", with("\"tags\"", "\"recorded_at_source\": \"MTIME\", \"tags\""),
       "unknown variant `MTIME`, expected one of `filename`, `mtime` or `now`"},
      {"stop reason a number", with("\"tags\"", "\"stop_reason\": 3, \"tags\""), "invalid type"},
      {"word object holding true", with("\"tags\"", "\"stop_reason\": {\"user\": true}, \"tags\""), "invalid type"},
      {"device a text", with(good.substr(good.find("{\n    \"name\""), good.find("},") + 1 - good.find("{\n    \"name\"")),
                             "\"studio\""),
       "expected struct Device"},
      {"meta a text", "\"meeting\"\n", "expected struct Meta"},
      {"expected speakers negative", with("\"tags\"", "\"expected_speakers\": -1, \"tags\""), "expected u32"},
      {"expected speakers too wide", with("\"tags\"", "\"expected_speakers\": 4294967296, \"tags\""), "expected u32"},
      {"schedule without until", with("\"tags\"", "\"schedule\": {\"id\": 1}, \"tags\""), "missing field `until`"},
      {"second object after it", good + "{}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = meeting(c.text);
    auto meta = s.read_meta();
    ASSERT_FALSE(meta.has_value());
    // Bad content has the kind other, which lets a caller tell it from a missing file, whose kind
    // is not_found.
    EXPECT_EQ(meta.error().kind(), core::io::Kind::other);
    EXPECT_EQ(named_file(meta.error()), "meta.json");
    EXPECT_NE(meta.error().message().find(c.says), std::string::npos) << meta.error().message();
    EXPECT_EQ(slurp(s.meta_path()), c.text) << "a read never mends the file";
  }
}

TEST_F(MetaFile, WhiteSpaceAfterTheObjectReads) {
  // White space is the one thing shown to be allowed after the object; the table above refuses a
  // second object there.
  auto s = meeting(slurp(fixture("minimal.json")) + " \t\r\n\n");
  EXPECT_TRUE(s.read_meta().has_value());
}

TEST_F(MetaFile, AMissingFileIsNotFoundAndNamed) {
  auto s = meeting(slurp(fixture("minimal.json")));
  // Removed only after the session was opened, so the error has to come from read_meta and not
  // from opening the folder.
  fs::remove(s.meta_path());
  auto meta = s.read_meta();
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().kind(), core::io::Kind::not_found);
  EXPECT_EQ(named_file(meta.error()), "meta.json");
}

}  // namespace meta_test
