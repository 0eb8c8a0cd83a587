/*
 * Tests how a meeting's audio manifest and its list of cuts go to disk and come back. A test
 * spills bytes into the file, reads them through the Session that the fixture opened, and compares
 * fields, or writes the value out again and compares the bytes. The fixture leaves out the audio
 * folder, so a test has to call audio_dir() before it spills anything there. Reads give a result
 * that may hold an error, and a manifest read holds an optional inside it, because a missing
 * manifest is no error.
 */
#include "contract/session/manifest.hpp"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "contract/schema.hpp"
#include "contract/session/session.hpp"
#include "support/files.hpp"
#include "support/meeting_folder.hpp"
#include "support/temp_home.hpp"

namespace manifest_test {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using session::AudioManifest;
using session::Cut;
using session::Session;
using test_support::named_file;
using test_support::slurp;
using test_support::spill;

fs::path fixture(std::string_view name) { return test_support::data_path({"session", "manifest", name}); }

// Gives each test a bare meeting in a temporary library of its own. The session sits in an
// optional because it can only be opened once SetUp has made the folder.
class AudioRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::bare_meeting(root_ / "library");
    auto s = Session::new_from_path(dir_);
    ASSERT_TRUE(s.has_value());
    session_.emplace(std::move(*s));
  }

  const Session& s() const { return *session_; }
  // Left to the tests rather than done in SetUp, since some of them check what happens while the
  // folder is absent.
  void audio_dir() const { fs::create_directories(s().audio_dir()); }

  // Members are built in the order they are declared, and root_ takes its value from tmp_, so tmp_
  // has to stay above it.
  test_support::TempHome tmp_{"manifest"};
  fs::path root_ = tmp_.path();
  fs::path dir_;
  std::optional<Session> session_;
};

TEST_F(AudioRecords, ManifestsPassTheirSchema) {
  audio_dir();
  for (const char* name : {"manifest.json", "minimal.json"}) {
    SCOPED_TRACE(name);
    const std::string original = slurp(fixture(name));
    ASSERT_FALSE(original.empty());
    // One newline after the closing brace, no more: the written form the round trip keeps.
    EXPECT_TRUE(original.ends_with("}\n") && !original.ends_with("}\n\n"));
    spill(s().manifest_path(), original);
    auto m = s().read_manifest();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    // The check before this one is for a read that failed; this one is for a read that went well
    // but found no file.
    ASSERT_TRUE(m->has_value());
    // Checks what to_json gives and not the fixture's own text, so a key the writer gets wrong
    // fails here even when the reader took the file.
    auto check = core::contract::schema::validate_value(core::contract::schema::Contract::audio_manifest,
                                                        (*m)->to_json(), "manifest.json");
    EXPECT_TRUE(check.empty()) << (check.empty() ? "" : check.front().display());
  }
}

TEST_F(AudioRecords, ManifestFieldsAsRead) {
  audio_dir();
  spill(s().manifest_path(), slurp(fixture("manifest.json")));
  auto m = s().read_manifest();
  ASSERT_TRUE(m.has_value() && m->has_value());
  const AudioManifest& a = **m;
  EXPECT_EQ(a.root, session::ManifestRoot::local);
  EXPECT_EQ(a.device, "Ana’s MacBook");
  EXPECT_EQ(a.cleared_at, "2024-08-01T00:00:00Z");
  ASSERT_EQ(a.segments.size(), 2u);
  EXPECT_EQ(a.segments[0].t0_samples, 0u);
  // The second segment has no sample position. It must stay empty and not turn into 0, which is a
  // real position, as the first segment shows.
  EXPECT_FALSE(a.segments[1].t0_samples.has_value());
  EXPECT_EQ(a.segments[1].track, session::Track::system);
  ASSERT_EQ(a.quiet.size(), 1u);
  // 18446744073709551615 has no exact double, so this value only comes back reliably if the number
  // is never carried through one.
  EXPECT_EQ(a.quiet[0].t0_samples, UINT64_MAX);
  ASSERT_EQ(a.outputs.size(), 2u);
  EXPECT_EQ(a.outputs[0].output, session::Output::headphones);
}

TEST_F(AudioRecords, ManifestFormsThatReadAndTheirWrittenForm) {
  audio_dir();
  const std::string minimal = slurp(fixture("minimal.json"));
  struct Case {
    const char* name;
    const char* text;
    // What write_manifest must leave in the file; null stands for the bytes of minimal.json.
    const char* written;
  };
  // The first three texts differ from minimal.json only in what the writer drops, so all three end
  // as the same bytes. In the last one the duration 3 comes back as 3.0, the null t0_samples is
  // gone, and the compact text is indented by two spaces.
  const Case cases[] = {
      {"unknown keys dropped", R"({"version": 3, "root": "inline", "segments": [], "extra": {"a": null}})", nullptr},
      {"nulls and empty lists left out",
       R"({"root": "inline", "dir": null, "device": null, "cleared_at": null, "segments": [], "quiet": [], "outputs": null})",
       nullptr},
      {"trailing white space", "{\"root\": \"inline\", \"segments\": []}\n \t\r\n", nullptr},
      {"any JSON number as a duration",
       R"({"root":"source","segments":[{"file":"/x.m4a","track":"mic","t0_wall":"t","duration_s":3,"sha256":"s","t0_samples":null}]})",
       "{\n  \"root\": \"source\",\n  \"segments\": [\n    {\n      \"file\": \"/x.m4a\",\n      \"track\": \"mic\",\n"
       "      \"t0_wall\": \"t\",\n      \"duration_s\": 3.0,\n      \"sha256\": \"s\"\n    }\n  ]\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spill(s().manifest_path(), c.text);
    auto m = s().read_manifest();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    ASSERT_TRUE(m->has_value());
    // Writes over the file that was just read, so the comparison below sees only what survived the
    // trip through AudioManifest.
    ASSERT_TRUE(s().write_manifest(**m).has_value());
    EXPECT_EQ(slurp(s().manifest_path()), c.written ? std::string(c.written) : minimal);
  }
}

TEST_F(AudioRecords, RefusedManifestsNameTheFileAndStayUntouched) {
  audio_dir();
  // A segment that has all its fields, so the case using it can only be refused for what follows
  // the manifest.
  const std::string seg = R"({"file":"a.wav","track":"mic","t0_wall":"t","duration_s":1.0,"sha256":"s"})";
  // Wraps one segment in a manifest that is otherwise whole, so a refusal has to come from the
  // segment.
  auto with_segment = [](std::string segment) { return R"({"root":"local","segments":[)" + segment + "]}"; };
  struct Case {
    const char* name;
    std::string text;
    // Looked for anywhere in the message, so the words around it may change without touching the
    // table.
    const char* says;
  };
  const Case cases[] = {
      {"unknown root", R"({"root":"cloud","segments":[]})", "`local`, `inline` or `source`"},
      {"missing root", R"({"segments":[]})", "missing field `root`"},
      {"missing segments", R"({"root":"local"})", "missing field `segments`"},
      {"duplicate key", R"({"root":"local","root":"local","segments":[]})", "duplicate"},
      {"not an object", R"([])", "struct AudioManifest"},
      {"segment not an object", with_segment("3"), "struct Segment"},
      {"quiet entry not an object", R"({"root":"local","segments":[],"quiet":["x"]})", "struct QuietStretch"},
      {"output entry not an object", R"({"root":"local","segments":[],"outputs":[1]})", "struct OutputStretch"},
      {"unknown output", R"({"root":"local","segments":[],"outputs":[{"t0_samples":0,"output":"hdmi"}]})",
       "unknown variant"},
      {"quiet without duration", R"({"root":"local","segments":[],"quiet":[{"track":"mic","t0_samples":0}]})",
       "missing field `duration_s`"},
      {"segment without sha256", with_segment(R"({"file":"a.wav","track":"mic","t0_wall":"t","duration_s":1.0})"),
       "missing field `sha256`"},
      {"fractional t0_samples",
       with_segment(R"({"file":"a.wav","track":"mic","t0_wall":"t","t0_samples":1.5,"duration_s":1.0,"sha256":"s"})"),
       "u64"},
      {"negative t0_samples",
       with_segment(R"({"file":"a.wav","track":"mic","t0_wall":"t","t0_samples":-1,"duration_s":1.0,"sha256":"s"})"),
       "u64"},
      {"a second document", with_segment(seg) + " {}", ""},
      {"cut short", R"({"root":"local","segments":[)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spill(s().manifest_path(), c.text);
    auto m = s().read_manifest();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(named_file(m.error()), "manifest.json");
    EXPECT_NE(m.error().message().find(c.says), std::string::npos) << m.error().message();
    // A refused read must not mend, shorten or remove the file: the damaged text is compared byte
    // for byte.
    EXPECT_EQ(slurp(s().manifest_path()), c.text);
  }
}

TEST_F(AudioRecords, NoManifestIsNotAnError) {
  auto m = s().read_manifest();  // no audio folder at all
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_FALSE(m->has_value());
  audio_dir();
  // With the folder there and only the file missing the answer is the same: a good result around
  // an empty optional.
  m = s().read_manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->has_value());
}

TEST_F(AudioRecords, WriteJsonReplacesTheFileAndAFailedWriteLeavesTheOld) {
  audio_dir();
  AudioManifest m;
  m.root = session::ManifestRoot::inline_;
  ASSERT_TRUE(AudioManifest::write_json(s().manifest_path(), m).has_value());
  const std::string before = slurp(s().manifest_path());
  // Only root was set. The empty segments list is still written, because a manifest without it
  // would be refused on reading, while unset optionals leave no key.
  EXPECT_EQ(before, slurp(fixture("minimal.json")));

  // A library newer than this build refuses the write; the old file stays.
  fs::create_directories(root_ / "library" / ".quorvel");
  spill(root_ / "library" / ".quorvel" / "config.json", R"({"library_version": 99})");
  // A different root makes sure that a write slipping past the gate would change the bytes and be
  // caught by the last comparison.
  m.root = session::ManifestRoot::source;
  // The session was opened before version 99 was put in the config, so the library's version has
  // to be looked up at the time of the write.
  auto w = s().write_manifest(m);
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().as_too_new(), nullptr);
  EXPECT_EQ(slurp(s().manifest_path()), before);
}

TEST_F(AudioRecords, CutsReadEveryFieldAndPassTheirSchema) {
  const std::string original = slurp(fixture("cuts.jsonl"));
  audio_dir();
  spill(s().cuts_path(), original);
  auto cuts = s().read_cuts();
  ASSERT_TRUE(cuts.has_value()) << cuts.error().message();
  ASSERT_EQ(cuts->size(), 3u);
  EXPECT_EQ((*cuts)[0].chars, (std::vector<std::uint64_t>{0, 3200, 6400, 9600}));
  // No chars at all and an empty list are kept apart: this cut has none, the next one has a list
  // with nothing in it.
  EXPECT_FALSE((*cuts)[1].chars.has_value());
  EXPECT_EQ((*cuts)[2].chars, std::vector<std::uint64_t>{});  // an empty list stays a list
  EXPECT_EQ((*cuts)[2].end, UINT64_MAX);
  for (const auto& c : *cuts)
    EXPECT_TRUE(
        core::contract::schema::validate_value(core::contract::schema::Contract::cuts_line, c.to_json(), "cuts.jsonl")
            .empty());
}

TEST_F(AudioRecords, CutFormsThatReadAndThatFail) {
  audio_dir();
  struct Case {
    const char* text;
    const char* written;  // null: refused
  };
  // The first two lines read, and are written back compact, with null chars and the unknown key
  // dropped and the keys in one fixed order whatever order they came in. The others are refused.
  // 18446744073709551616 is one more than 64 bits can hold and must not wrap round to 0.
  const Case cases[] = {
      {R"({"id":"u000001","track":"mic","start":1,"end":2,"chars":null})", R"({"id":"u000001","track":"mic","start":1,"end":2})"},
      {R"({"end":2,"start":1,"track":"system","id":"u000001","other":[]})", R"({"id":"u000001","track":"system","start":1,"end":2})"},
      {R"({"id":"u000001","track":"mic","start":-1,"end":2})", nullptr},
      {R"({"id":"u000001","track":"mic","start":1.5,"end":2})", nullptr},
      {R"({"id":"u000001","track":"mic","start":1})", nullptr},
      {R"({"id":"u000001","track":"Mic","start":1,"end":2})", nullptr},
      {R"({"id":"u000001","track":"mic","start":1,"end":2,"chars":[1,-2]})", nullptr},
      {R"({"id":"u000001","track":"mic","start":1,"end":2,"end":3})", nullptr},
      {R"({"id":"u000001","track":"mic","start":18446744073709551616,"end":2})", nullptr},
      {R"("u000001")", nullptr},
  };
  const std::string good = R"({"id":"u000009","track":"mic","start":0,"end":1})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The line under test stands between two good ones, with a blank line at the start and another
    // before it. Since it is not the last line, it cannot be passed over as an append that was cut
    // off.
    spill(s().cuts_path(), "\n" + good + "\n\n" + c.text + "\n" + good + "\n");
    auto cuts = s().read_cuts();
    if (!c.written) {
      ASSERT_FALSE(cuts.has_value());
      EXPECT_EQ(named_file(cuts.error()), "cuts.jsonl");
      continue;
    }
    ASSERT_TRUE(cuts.has_value()) << cuts.error().message();
    ASSERT_EQ(cuts->size(), 3u);  // blank lines are skipped
    // With the file gone, append_cut starts a new one that holds just its own line. Index 1 is the
    // cut under test; 0 and 2 are the good lines around it.
    fs::remove(s().cuts_path());
    ASSERT_TRUE(s().append_cut((*cuts)[1]).has_value());
    EXPECT_EQ(slurp(s().cuts_path()), std::string(c.written) + "\n");
  }
}

TEST_F(AudioRecords, MissingCutsAndCutShortLines) {
  // Neither the audio folder nor the file is there yet, and that reads as an empty list.
  auto none = s().read_cuts();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  audio_dir();
  Cut c{"u000001", session::Track::mic, 0, 16000, std::nullopt};
  ASSERT_TRUE(s().append_cut(c).has_value());
  // One complete line with its newline, the sound beginning of both damaged files below.
  const std::string whole = slurp(s().cuts_path());

  // A last line cut short with its newline fails the whole read.
  spill(s().cuts_path(), whole + R"({"id":"u000002","track":"mi)" + "\n");
  auto cut_short = s().read_cuts();
  ASSERT_FALSE(cut_short.has_value());
  EXPECT_EQ(named_file(cut_short.error()), "cuts.jsonl");

  // A crash mid-append leaves no newline: that line is read over, and the
  // next append drops it rather than joining it.
  spill(s().cuts_path(), whole + R"({"id":"u000002","track":"mi)");
  auto torn = s().read_cuts();
  ASSERT_TRUE(torn.has_value()) << torn.error().message();
  EXPECT_EQ(torn->size(), 1u);
  c.id = "u000002";
  ASSERT_TRUE(s().append_cut(c).has_value());
  auto after = s().read_cuts();
  ASSERT_TRUE(after.has_value()) << after.error().message();
  // Had the torn bytes stayed, the new line would have been joined to them, giving one broken line
  // in place of a second cut.
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[1].id, "u000002");
}

TEST_F(AudioRecords, AppendRefusedByTheGateCreatesNothing) {
  fs::create_directories(root_ / "library" / ".quorvel");
  spill(root_ / "library" / ".quorvel" / "config.json", R"({"library_version": 99})");
  auto r = s().append_cut(Cut{"u000001", session::Track::mic, 0, 1, std::nullopt});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().as_too_new(), nullptr);
  // The version has to be checked before the audio folder is made, or a refused append would leave
  // an empty folder behind.
  EXPECT_FALSE(fs::exists(s().audio_dir()));
}

}  // namespace manifest_test
