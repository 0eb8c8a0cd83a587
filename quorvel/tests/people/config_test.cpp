// The config command run as the built program: every setting with its
// source, one read, and the settable ones set, a shorter retention at once.
#include <gtest/gtest.h>

#include "contract/session/manifest.hpp"
#include "people_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using core::json::Json;
using people_fixture::People;

// The tests pick a row out of the listing by its key, so they keep working when the order of the
// settings changes. The one test that compares the whole array is the one without a library.
class Config : public People {
 protected:
  // A key the listing lacks gives null, which equals none of the rows or values expected below, so
  // a dropped setting fails its test.
  Json setting(const Json& listing, const std::string& key) {
    for (const auto& s : listing["settings"])
      if (s["key"] == key) return s;
    return nullptr;
  }
};

TEST_F(Config, WithoutAnythingOnlyTheMachineRows) {
  // Run through scratch and not through run, the command finds no library. The tests that need one
  // call run instead.
  auto r = scratch.run({"--json", "config"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json_of(r)["files"]["library"], nullptr);
  // The whole array is compared, so an extra row or another order fails here.
  EXPECT_EQ(json_of(r)["settings"], Json::parse(R"([{"key":"library","value":null,"source":"default"},
                                                     {"key":"terms_accepted","value":null,"source":"default"}])"));
  EXPECT_EQ(scratch.run({"config"}).out, "There is no meeting library yet. To make one, run quorvel setup.\n");
  // Reading library without one is an answer, null with exit 0, while threads.asr, a setting kept
  // in the library, fails with exit 1.
  r = scratch.run({"config", "get", "library"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "library: null\n");
  EXPECT_EQ(scratch.run({"--json", "config", "get", "threads.asr"}).code, 1);
}

TEST_F(Config, ListsEverySchemaKeyWithItsSource) {
  // The file mixes a valid mode, an interval that comes back changed, a threads member of the
  // wrong type and an unknown key. The command must still list its settings and exit 0.
  test_support::spill(lib / ".quorvel" / "config.json",
                      R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "skill"},
                          "summary_interval_min": 1, "threads": 3, "future_key": true})");
  auto r = run({"--json", "config"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto listing = json_of(r);
  // An exact count, so a setting added to or taken from the listing must be changed here too.
  EXPECT_EQ(listing["settings"].size(), 21u);
  EXPECT_EQ(setting(listing, "minutes_both_langs"), Json::parse(R"({"key":"minutes_both_langs","value":false,"source":"default"})"));
  EXPECT_EQ(setting(listing, "audio_retention")["value"], "forever");
  // The file holds 1 and the listing says 2. The source stays library, because it tells where the
  // value came from, not that it is shown as written.
  EXPECT_EQ(setting(listing, "summary_interval_min"), Json::parse(R"({"key":"summary_interval_min","value":2,"source":"library"})"));
  // threads is no object: its three keys show their defaults.
  EXPECT_EQ(setting(listing, "threads.asr"), Json::parse(R"({"key":"threads.asr","value":2,"source":"default"})"));
  // A dotted key reaches into an object: this one is the member mode of intelligence.
  EXPECT_EQ(setting(listing, "intelligence.mode")["source"], "library");
  r = run({"config"});
  EXPECT_NE(r.out.find("Summarize every: 2 minutes."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Write summaries and minutes with: Your agent, when you ask it."), std::string::npos) << r.out;

  EXPECT_EQ(run({"config", "get", "threads.asr"}).out, "threads.asr: 2\n");
  // Each spill replaces the whole file, so nothing of the earlier settings carries over. A value
  // that is an object is printed as compact JSON on one line.
  test_support::spill(lib / ".quorvel" / "config.json",
                      R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "byok",
                          "endpoint": "https://llm.example:8443/v1"}, "consent": {"hosted": {"at": "x"}}})");
  EXPECT_EQ(run({"config", "get", "consent.hosted"}).out, "consent.hosted: {\"at\":\"x\"}\n");
  // Of the endpoint the text shows the host name alone, without scheme, port 8443 or path.
  EXPECT_NE(run({"config"}).out.find("Write summaries and minutes with: Your own API key (llm.example)."),
            std::string::npos);
  // An agent is named as people know it; an id the table lacks stands as it is.
  test_support::spill(lib / ".quorvel" / "config.json",
                      R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "harness", "agent": " claude "}})");
  // The id is stored with a space on each side and still finds its entry in the table, so it is
  // trimmed first.
  EXPECT_NE(run({"config"}).out.find("Write summaries and minutes with: Your agent, run by Quorvel (Claude Code)."),
            std::string::npos);
  test_support::spill(lib / ".quorvel" / "config.json",
                      R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "harness", "agent": "mine"}})");
  EXPECT_NE(run({"config"}).out.find("Write summaries and minutes with: Your agent, run by Quorvel (mine)."),
            std::string::npos);
  // Keys are matched by exact case: library is a key, Library is a usage error with exit 2.
  r = run({"--json", "config", "get", "Library"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(json_of(r)["error"], "usage");
}

TEST_F(Config, SetsWhatAPersonMayChange) {
  // Tags may come as a separated list or as a JSON array. From "a, b,a ," the parts are a, b, a
  // and an empty one; trimming, dropping the repeat and dropping the empty part leave a and b. The
  // Chinese comma and enumeration comma separate as well.
  struct Case {
    std::string key, value;
    Json stored;  // null: the member removed
    std::string said;
  } cases[] = {
      {"default_tags", "a, b,a ,", Json::parse(R"(["a","b"])"), "Default note tags set to: a, b.\n"},
      {"default_tags", R"(["x","x"," y "])", Json::parse(R"(["x","y"])"), "Default note tags set to: x, y.\n"},
      {"default_tags", "客户、周会，复盘", Json::parse(R"(["客户","周会","复盘"])"), "Default note tags set to: 客户, 周会, 复盘.\n"},
      {"default_tags", "[]", nullptr, "Default note tags cleared.\n"},
      {"summary_interval_min", " 10 ", 10, "Summary interval set to 10 minutes.\n"},
      {"minutes_both_langs", "true", true, "Minutes in both Chinese and English: on.\n"},
  };
  // The cases share one library and build on each other. The empty array comes after cases that
  // stored tags, so it shows that the member is removed; placed first, it would pass with nothing
  // to remove.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    auto r = run({"config", "set", c.key, c.value});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.said);
    // Read from disk, so the check does not lean on the command's own reading of its settings.
    const auto file = Json::parse(test_support::slurp(lib / ".quorvel" / "config.json"));
    if (c.stored.is_null())
      EXPECT_FALSE(file.contains(c.key));
    else
      EXPECT_EQ(file[c.key], c.stored);
    EXPECT_EQ(file["intelligence"]["mode"], "skill");  // the rest stays
  }
}

// No row has a library to work on, so a usage or value error shows that the check came first. The
// last row, with a valid key and value, gets as far as no_library and exit 1.
TEST_F(Config, RefusesKeysAndValuesBeforeLookingAtTheLibrary) {
  struct Case {
    std::string key, value, code;
    int exit;
  } cases[] = {
      {"summary_interval_min", "4", "bad_interval", 2}, {"minutes_both_langs", "On", "usage", 2},
      {"audio_retention", "9m", "bad_retention", 2},    {"intelligence.mode", "x", "usage", 2},
      {"intelligence", "x", "usage", 2},                {"audio_retention", "3m", "no_library", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    auto r = scratch.run({"--json", "config", "set", c.key, c.value});
    EXPECT_EQ(r.code, c.exit);
    EXPECT_EQ(json_of(r)["error"], c.code);
  }
  // Without --json the refusal is a plain sentence on the error stream that points to the command
  // to use.
  EXPECT_EQ(scratch.run({"config", "set", "intelligence.mode", "x"}).err, "intelligence.mode is changed with quorvel setup.\n");
}

// A shorter retention clears the audio of the meetings it now allows no more.
TEST_F(Config, AShorterRetentionAppliesAtOnce) {
  // A finished meeting from 2020 is far older than one month, so the 1m set below must expire it
  // whatever day the test runs.
  auto old = meeting("20200101-1000-weekly-aaaa", state(session::RunState::done), "Old", "2020-01-01T10:00:00Z");
  session::AudioManifest m;
  m.root = session::ManifestRoot::inline_;
  session::Segment seg;
  seg.file = "mic-1.wav";
  seg.duration_s = 1;
  m.segments.push_back(seg);
  // These four bytes are the freed_bytes of 4 expected below, and the file name must match the
  // segment in the manifest.
  test_support::spill(old.audio_dir() / "mic-1.wav", "RIFF");
  ASSERT_TRUE(old.write_manifest(m).has_value());

  // The word off is stored and answered as forever. Even a meeting this old keeps its audio then,
  // with 0 sessions removed.
  auto r = run({"--json", "config", "set", "audio_retention", "off"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json_of(r), Json::parse(R"({"key":"audio_retention","value":"forever","removed_sessions":0,"freed_bytes":0})"));
  EXPECT_TRUE(fs::exists(old.audio_dir() / "mic-1.wav"));
  EXPECT_EQ(run({"config", "set", "audio_retention", "off"}).out,
            "Recordings are now kept for good. No recordings have expired yet.\n");

  // The same command that stores the limit also clears the audio: one session, four bytes, with no
  // further command run in between.
  r = run({"--json", "config", "set", "audio_retention", "1m"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json_of(r), Json::parse(R"({"key":"audio_retention","value":"1m","removed_sessions":1,"freed_bytes":4})"));
  EXPECT_FALSE(fs::exists(old.audio_dir() / "mic-1.wav"));
  EXPECT_EQ(Json::parse(test_support::slurp(lib / ".quorvel" / "config.json"))["audio_retention"], "1m");
}

}  // namespace
