/*
 * Tests the record of who spoke in a meeting, both as a file and as a value in memory. The tests
 * on the SpeakersFileTest fixture put text in speakers.json or write a record through the lock,
 * then check what is read, refused or written, including edits by two processes at once. The
 * others build a Speakers by hand, often with a few transcript lines, and check how names are
 * adopted, seconds summed and people listed. Reading needs no lock, while each write goes through
 * the object that lock_speakers returns.
 */
#include "contract/session/speakers.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/children.hpp"

#include "contract/session/session.hpp"
#include "contract/session/transcript.hpp"
#include "support/files.hpp"
#include "support/lines.hpp"
#include "support/meeting_folder.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using session::NameSource;
using session::Session;
using session::SpeakerInfo;
using session::Speakers;
using session::Track;
using session::TranscriptLine;
using test_support::named_file;
using test_support::slurp;
using test_support::spill;

fs::path fixture(std::string_view name) { return test_support::data_path({"session", "speakers", name}); }

using test_support::english_line;

// Assigning the result to a label replaces the whole entry, so a test that also wants seconds or a
// guess has to set them afterwards.
SpeakerInfo named(std::string name, std::optional<NameSource> source = std::nullopt,
                  std::optional<bool> enrolled = std::nullopt) {
  SpeakerInfo s;
  s.name = std::move(name);
  s.source = source;
  s.enrolled = enrolled;
  return s;
}

class SpeakersFileTest : public ::testing::Test {
 protected:
  // The data folder of the meeting exists after this, but the tests that need a speakers.json put
  // it there themselves.
  void SetUp() override {
    library_ = root_ / "library";
    dir_ = test_support::bare_meeting(library_);
  }

  // Opens the folder anew on each call, so two calls in one test share nothing but the files.
  Session meeting() {
    auto s = Session::new_from_path(dir_);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  fs::path file() const { return dir_ / ".quorvel" / "speakers.json"; }

  test_support::TempHome tmp_{"speakers"};
  // Initialised from tmp_, so it has to stay declared after it: members are set up in the order of
  // declaration.
  fs::path root_ = tmp_.path();
  fs::path library_, dir_;
};

TEST_F(SpeakersFileTest, MissingFileReadsEmptyAndEmptyRecordWritesTheThreeAlwaysKeys) {
  auto s = meeting();
  auto got = s.read_speakers();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // A file that does not exist is an ordinary empty record, not an error, so a first edit can
  // read, change and write without a special case.
  EXPECT_EQ(*got, Speakers{});
  auto held = s.lock_speakers();
  ASSERT_TRUE(held.has_value()) << held.error().message();
  ASSERT_TRUE(held->write(Speakers{}).has_value());
  EXPECT_EQ(slurp(file()), slurp(fixture("empty.json")));
}

TEST_F(SpeakersFileTest, MissingDataFolderReadsEmpty) {
  // A flat meeting folder: meta.json in the folder itself, no speakers.json anywhere.
  fs::path flat = root_ / "flat";
  fs::create_directories(flat);
  spill(flat / "meta.json", "{}\n");
  // Here neither the file nor a data folder exists, and the read still has to give an empty
  // record.
  auto s = Session::new_from_path(flat);
  ASSERT_TRUE(s.has_value());
  auto got = s->read_speakers();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->speakers.empty());
}

TEST_F(SpeakersFileTest, FullFixtureReadsEveryField) {
  spill(file(), slurp(fixture("full.json")));
  auto got = meeting().read_speakers();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->speakers.size(), 3u);
  const auto& s1 = got->speakers.at("S1");
  EXPECT_EQ(s1.name, "Anna");
  EXPECT_EQ(s1.source, NameSource::person);
  // Comparing the optional with false holds only when a value is present and is false; an absent
  // flag would fail. The last check of this test wants the flag absent, so the two states must
  // stay distinct through a read.
  EXPECT_EQ(s1.enrolled, false);
  EXPECT_EQ(s1.seconds, 12.5);
  const auto& s10 = got->speakers.at("S10");
  EXPECT_FALSE(s10.name.has_value());
  ASSERT_TRUE(s10.guess.has_value());
  EXPECT_EQ(s10.guess->name, "王小明");
  EXPECT_EQ(s10.guess->refs, (std::vector<std::string>{"u000003", "u000007"}));
  EXPECT_EQ(got->speakers.at("S2").name, "Bo \"the\" Builder");
  ASSERT_EQ(got->diarization.size(), 2u);
  EXPECT_EQ(got->diarization[1].t1, 9.125);
  EXPECT_EQ(got->diarization[1].cluster, "system-1");
  EXPECT_EQ(got->mapping.at("mic-0"), "S1");
  EXPECT_TRUE(got->slots_full);
  ASSERT_EQ(got->named_by.at("Anna").size(), 1u);
  EXPECT_EQ(got->named_by.at("Anna")[0].enrolled, false);
  EXPECT_FALSE(got->named_by.at("Cleo")[0].enrolled.has_value());
}

TEST_F(SpeakersFileTest, OlderFileReadsAndIsRewrittenInTheCurrentForm) {
  // Unknown keys (marks, extra), nulls for optionals, no diarization or mapping, labels out of order.
  spill(file(), slurp(fixture("older.json")));
  auto s = meeting();
  auto got = s.read_speakers();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->diarization.empty());
  EXPECT_TRUE(got->mapping.empty());
  // The lock is a temporary here and lives until the end of the full expression, so it is still
  // held while write runs.
  ASSERT_TRUE(s.lock_speakers()->write(*got).has_value());
  EXPECT_EQ(slurp(file()), slurp(fixture("older.rewritten.json")));
}

// The order is that of the bytes, not of the numbers: S10 comes before S2 because the character 1
// sorts before 2.
TEST_F(SpeakersFileTest, LabelsAreWrittenInByteOrder) {
  Speakers sp;
  for (const char* label : {"S2", "S10", "S1"}) sp.speakers[label].seconds = 1.0;
  auto s = meeting();
  ASSERT_TRUE(s.lock_speakers()->write(sp).has_value());
  const auto text = slurp(file());
  // The closing quote belongs to the search text; without it, looking for S1 could also find S10.
  auto s1 = text.find("\"S1\""), s10 = text.find("\"S10\""), s2 = text.find("\"S2\"");
  // Only s2 needs this check. npos is the largest value, so a missing S1 or S10 makes one of the
  // comparisons below fail by itself, while a missing S2 would let the last one pass.
  ASSERT_NE(s2, std::string::npos);
  EXPECT_LT(s1, s10);
  EXPECT_LT(s10, s2);
}

// Each row is one text that must be refused. Fixed fields may not repeat at any depth, null does
// not stand in for a required number, and source names are matched with their case.
TEST_F(SpeakersFileTest, RefusedFormsNameTheFile) {
  struct Case {
    const char* what;
    const char* text;
    // Looked for as a part of the error's message, so a row can give just its telling words, such
    // as invalid type.
    const char* message;
  } cases[] = {
      {"no speakers", R"({"diarization": [], "mapping": {}})", "missing field `speakers`"},
      {"speakers twice", R"({"speakers": {}, "speakers": {}})", "duplicate field `speakers`"},
      {"repeat inside an entry", R"({"speakers": {"S1": {"seconds": 1.0, "seconds": 2.0}}})",
       "duplicate field `seconds`"},
      {"repeat inside a guess", R"({"speakers": {"S1": {"seconds": 1.0, "guess": {"name": "a", "name": "b", "refs": []}}}})",
       "duplicate field `name`"},
      {"repeat inside a naming", R"({"speakers": {}, "named_by": {"A": [{"line": "u1", "line": "u2", "at": "x"}]}})",
       "duplicate field `line`"},
      {"repeat inside a segment", R"({"speakers": {}, "diarization": [{"t0": 0, "t0": 1, "t1": 2, "cluster": "mic-0"}]})",
       "duplicate field `t0`"},
      {"unknown source", R"({"speakers": {"S1": {"name": "A", "source": "Person", "seconds": 1.0}}})",
       "unknown variant `Person`, expected one of `person` or `voice`"},
      {"no seconds", R"({"speakers": {"S1": {"name": "A"}}})", "missing field `seconds`"},
      {"null seconds", R"({"speakers": {"S1": {"seconds": null}}})", "missing field `seconds`"},
      {"guess without refs", R"({"speakers": {"S1": {"seconds": 1.0, "guess": {"name": "A"}}}})",
       "missing field `refs`"},
      {"segment without cluster", R"({"speakers": {}, "diarization": [{"t0": 0.0, "t1": 1.0}]})",
       "missing field `cluster`"},
      {"naming without at", R"({"speakers": {}, "named_by": {"A": [{"line": "u1"}]}})", "missing field `at`"},
      {"speakers a list", R"({"speakers": []})", "invalid type"},
      {"seconds a string", R"({"speakers": {"S1": {"seconds": "1"}}})", "invalid type"},
      {"number beyond a double", R"({"speakers": {"S1": {"seconds": 1e999}}})", "number overflow"},
      {"second object", "{\"speakers\": {}}\n{}", ""},
      {"empty file", "", ""},
  };
  // One Session serves all rows, so read_speakers has to go to the file on each call; an answer
  // kept from an earlier row would carry the wrong message.
  auto s = meeting();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spill(file(), c.text);
    auto got = s.read_speakers();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(named_file(got.error()), "speakers.json");
    EXPECT_NE(got.error().message().find(c.message), std::string::npos) << got.error().message();
    EXPECT_EQ(slurp(file()), c.text);  // a failed read changes nothing
  }
}

TEST_F(SpeakersFileTest, RepeatedKeysInsideTheThreeMapsKeepTheLastValue) {
  // Keys that are data, such as labels, clusters and names, may repeat, unlike the fixed fields
  // refused above. The later value replaces the earlier one whole and is not merged with it: A
  // keeps one naming, u2, not two.
  spill(file(), R"({"speakers": {"S1": {"name": "Old", "seconds": 1.0}, "S2": {"seconds": 2.0},
                                 "S1": {"name": "New", "seconds": 3.0}},
                    "mapping": {"mic-0": "S1", "mic-0": "S2"},
                    "named_by": {"A": [{"line": "u1", "at": "x"}], "A": [{"line": "u2", "at": "y"}]}})");
  auto got = meeting().read_speakers();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->speakers.size(), 2u);
  EXPECT_EQ(got->speakers.at("S1").name, "New");
  EXPECT_EQ(got->speakers.at("S1").seconds, 3.0);
  EXPECT_EQ(got->mapping.at("mic-0"), "S2");
  ASSERT_EQ(got->named_by.at("A").size(), 1u);
  EXPECT_EQ(got->named_by.at("A")[0].line, "u2");
}

TEST_F(SpeakersFileTest, MalformedFileKeepsItsPosition) {
  // The stray comma stands after 1.0 on the third line of this text, which is the line the error
  // must report.
  spill(file(), "{\n  \"speakers\": {\n    \"S1\": {\"seconds\": 1.0,}\n  }\n}\n");
  auto got = meeting().read_speakers();
  ASSERT_FALSE(got.has_value());
  // The parser's own error sits one level down: the outer error names the file, and its source
  // carries the position.
  const auto* json = std::get_if<core::json::Error>(&got.error().source()->payload());
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(json->line, 3u);
}

TEST_F(SpeakersFileTest, LockIsRefusedInALibraryNewerThanThisBuild) {
  fs::create_directories(library_ / ".quorvel");
  // The version is read from the library's config, not from the meeting, so one file there decides
  // for the meetings in it.
  spill(library_ / ".quorvel" / "config.json", R"({"library_version": 3, "default_lang": "en"})");
  auto held = meeting().lock_speakers();
  ASSERT_FALSE(held.has_value());
  EXPECT_NE(held.error().as_too_new(), nullptr);
  // The refusal has to come before the lock file is created, so nothing is left behind in a
  // library this build may not change.
  EXPECT_FALSE(fs::exists(dir_ / ".quorvel" / "speakers.json.lock"));
}

TEST_F(SpeakersFileTest, EditsFromTwoProcessesLoseNoChange) {
  constexpr int per_child = 20;
  auto s = meeting();
  // The lock is held across the read, the change and the write. If it covered only the write, both
  // processes could read the same record and the later write would drop the other's entry. held
  // goes out of scope after each round, which gives the other process its turn. The codes 2, 3 and
  // 4 tell which step failed.
  auto edit = [&](int child) {
    for (int i = 0; i < per_child; ++i) {
      auto held = s.lock_speakers();
      if (!held) return 2;
      auto sp = held->read();
      if (!sp) return 3;
      // Child 1 writes S100 to S119 and child 2 S200 to S219, so no label is shared and a lost
      // edit shows up as a missing entry.
      sp->speakers[fmt::format("S{}", child * 100 + i)].seconds = i;
      sp->named_by[fmt::format("P{}", child)].push_back({fmt::format("u{}", i), "t", std::nullopt});
      ::usleep(500);  // widen the window between read and write
      if (!held->write(*sp)) return 4;
    }
    return 0;
  };
  // A child killed by a signal has no exit code, so WIFEXITED is checked before WEXITSTATUS is
  // read.
  for (int status : test_support::in_children(2, [&](int c) { return edit(c + 1); })) {
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto got = s.read_speakers();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Two children with 20 edits each must leave 40 labels; one overwritten record would leave
  // fewer.
  EXPECT_EQ(got->speakers.size(), 2u * per_child);
  EXPECT_EQ(got->named_by.at("P1").size(), static_cast<std::size_t>(per_child));
  EXPECT_EQ(got->named_by.at("P2").size(), static_cast<std::size_t>(per_child));
}

// ---- queries on the record ----

TEST(SpeakersAdopt, CopiesNamesWithTheirSourceAndAlwaysTheGuess) {
  // disk stands for the stored record and fresh for the one adopting from it. The labels cover the
  // combinations: named on both sides, a guess without a name, only in fresh, and only on disk.
  Speakers disk;
  disk.speakers["S1"] = named("Anna", NameSource::person, true);
  disk.speakers["S2"] = named("Bo");  // no source, no enrolment flag
  disk.speakers["S3"].guess = session::Guess{"Cleo", {"u000001"}};
  disk.speakers["S9"] = named("Only on disk");
  disk.speakers["S1"].seconds = 99.0;

  Speakers fresh;
  fresh.speakers["S1"].seconds = 1.0;
  // The stored entry has a name, so name, source and flag are taken together: voice and false
  // become absent instead of staying beside a name they do not belong to. The guess is taken as
  // well, even when disk has none, which clears the old one.
  fresh.speakers["S2"] = named("Stale", NameSource::voice, false);
  fresh.speakers["S2"].guess = session::Guess{"Old guess", {}};
  // The stored S3 has no name, so Own and its source stay, and only the guess is taken over.
  fresh.speakers["S3"] = named("Own", NameSource::voice);
  fresh.speakers["S4"] = named("New here");
  fresh.speakers["S4"].guess = session::Guess{"kept", {}};
  fresh.adopt_names(disk);

  EXPECT_EQ(fresh.speakers.at("S1").name, "Anna");
  EXPECT_EQ(fresh.speakers.at("S1").source, NameSource::person);
  EXPECT_EQ(fresh.speakers.at("S1").enrolled, true);
  EXPECT_EQ(fresh.speakers.at("S1").seconds, 1.0);
  EXPECT_EQ(fresh.speakers.at("S2").name, "Bo");
  EXPECT_FALSE(fresh.speakers.at("S2").source.has_value());
  EXPECT_FALSE(fresh.speakers.at("S2").enrolled.has_value());
  EXPECT_FALSE(fresh.speakers.at("S2").guess.has_value());
  EXPECT_EQ(fresh.speakers.at("S3").name, "Own");
  EXPECT_EQ(fresh.speakers.at("S3").source, NameSource::voice);
  EXPECT_EQ(fresh.speakers.at("S3").guess->name, "Cleo");
  EXPECT_EQ(fresh.speakers.at("S4").guess->name, "kept");  // not on disk: untouched
  // Adopting adds no labels: S9 exists only on disk and stays out. Seconds are not taken either,
  // so S1 keeps its 1.0 against the stored 99.0.
  EXPECT_FALSE(fresh.speakers.contains("S9"));
}

TEST(SpeakersRebuild, SumsRoundedDurationsAndKeepsWhatIsKnown) {
  Speakers sp;
  sp.speakers["S1"] = named("Anna", NameSource::person);
  sp.speakers["S1"].seconds = 50.0;
  sp.speakers["S7"] = named("Gone");
  sp.diarization.push_back({0.0, 1.0, "mic-0"});
  sp.mapping["mic-0"] = "S1";
  sp.slots_full = true;
  sp.named_by["Anna"].push_back({"u000001", "t", std::nullopt});
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  // S1 gets 1.004 and 0.996 seconds, and the second line counts although its text is blank. For
  // S2, the backward line u3 and the NaN end of u5 add nothing, which leaves the 0.125 of u6. The
  // label ? gets no entry, in spite of its 9 seconds.
  std::vector<TranscriptLine> lines{
      english_line("u1", 0.0, 1.004, "S1"),  english_line("u2", 1.004, 2.0, "S1", "  "), english_line("u3", 5.0, 4.0, "S2"),
      english_line("u4", 0.0, 9.0, "?"),     english_line("u5", 1.0, nan, "S2"),        english_line("u6", 2.0, 2.125, "S2"),
  };
  sp.rebuild_from(lines);
  // S7 has no line and is dropped, name included. S1 starts again from zero, so its old 50.0 is
  // gone.
  ASSERT_EQ(sp.speakers.size(), 2u);
  EXPECT_EQ(sp.speakers.at("S1").seconds, 2.0);  // 1.0 after the first line, then 2.0
  EXPECT_EQ(sp.speakers.at("S1").name, "Anna");
  EXPECT_EQ(sp.speakers.at("S1").source, NameSource::person);
  // 2.125 minus 2.0 is exactly 0.125 in binary, so this is a true tie; rounding half to even would
  // give 0.12.
  EXPECT_EQ(sp.speakers.at("S2").seconds, 0.13);  // 0.125 rounds half away from zero
  EXPECT_FALSE(sp.speakers.at("S2").name.has_value());
  EXPECT_EQ(sp.diarization.size(), 1u);
  EXPECT_EQ(sp.mapping.size(), 1u);
  EXPECT_TRUE(sp.slots_full);
  EXPECT_EQ(sp.named_by.size(), 1u);

  // With no lines the whole table goes, Anna's name too, while the fields that do not come from
  // the transcript stay.
  sp.rebuild_from({});
  EXPECT_TRUE(sp.speakers.empty());
  EXPECT_TRUE(sp.slots_full);
  EXPECT_EQ(sp.mapping.size(), 1u);
}

TEST(SpeakersNamedPeople, OrderOfFirstSpeechByTrimmedName) {
  Speakers sp;
  sp.speakers["S1"] = named("Anna");
  sp.speakers["S2"] = named(" Bo ");
  sp.speakers["S4"] = named("   ");
  std::vector<TranscriptLine> lines{
      english_line("u000009", 30.0, 31.0, "S1"), english_line("u000002", 5.0, 6.0, "S2"), english_line("u000001", 0.0, 1.0, "S4"),
      english_line("u000003", 1.0, 2.0, "S1", " \t"),  // no words
      english_line("u000004", 0.5, 2.0, "S5"),         // not in the table
  };
  // Anna's line at 1.0 has no words, so her first speech is at 30.0, after Bo's at 5.0. The blank
  // name of S4 and the unknown label S5 give nobody, though they speak earlier.
  EXPECT_EQ(sp.named_people(lines), (std::vector<std::string>{"Bo", "Anna"}));

  // A second label with the same name is the same person: S3 speaks at 1.0, which moves Anna ahead
  // of Bo and still lists her once.
  sp.speakers["S3"] = named("Anna");
  lines.push_back(english_line("u000005", 1.0, 2.0, "S3"));
  EXPECT_EQ(sp.named_people(lines), (std::vector<std::string>{"Anna", "Bo"}));

  EXPECT_TRUE(Speakers{}.named_people(lines).empty());
}

TEST(SpeakersNamedPeople, TiesGoByLineIdThenByName) {
  Speakers sp;
  sp.speakers["S1"] = named("Zed");
  sp.speakers["S2"] = named("Amy");
  sp.speakers["S3"] = named("Mia");
  sp.speakers["S4"] = named("Kim");
  // Zed comes before Amy, both at 4.0, because u000002 sorts before u000010, although Amy's line
  // is stored first.
  std::vector<TranscriptLine> lines{
      english_line("u000010", 4.0, 5.0, "S2"), english_line("u000002", 4.0, 5.0, "S1"),
      english_line("u000020", 0.0, 1.0, "S3"), english_line("u000020", 0.0, 1.0, "S4"),  // one id, two labels
      english_line("u000030", -0.0, 1.0, "S4"),
  };
  // -0.0 comes before 0.0 in the total order, so Kim's line u000030 is her first.
  EXPECT_EQ(sp.named_people(lines), (std::vector<std::string>{"Kim", "Mia", "Zed", "Amy"}));
  // Without u000030, Kim and Mia both start at 0.0 on u000020, so the name decides and the order
  // stays the same.
  lines.pop_back();
  EXPECT_EQ(sp.named_people(lines), (std::vector<std::string>{"Kim", "Mia", "Zed", "Amy"}));
  // This was Kim's last line, so she drops out, and Amy's first speech moves from 4.0 to 0.0.
  lines[3].speaker = "S2";  // Amy and Mia on u000020 at 0.0: by name
  EXPECT_EQ(sp.named_people(lines), (std::vector<std::string>{"Amy", "Mia", "Zed"}));
}

// A source settles it: S1 is a person's, S2 is not. Without one, a naming under the exact stored
// name counts, then the enrolment flag: S3 with true is not a person's, S4 with false and S5 with
// no flag are. A blank name, no name or an unknown label gives false.
TEST(SpeakersGivenByAPerson, SourceDecidesElseNamingElseEnrolment) {
  Speakers sp;
  sp.speakers["S1"] = named("Anna", NameSource::person, true);
  sp.speakers["S2"] = named("Bo", NameSource::voice, false);
  sp.speakers["S3"] = named("Cleo", std::nullopt, true);
  sp.speakers["S4"] = named("Dan", std::nullopt, false);
  sp.speakers["S5"] = named("Eve");
  sp.speakers["S6"] = named("Fay ", std::nullopt, true);
  sp.speakers["S7"] = named(" ", NameSource::person);
  sp.speakers["S8"].seconds = 1.0;
  // Indexing inserts an empty list, so the key alone is enough. It outweighs the enrolment flag of
  // S6, while the key for Cleo has a space that her stored name lacks and so does not match.
  sp.named_by["Fay "];  // named under the untrimmed name
  sp.named_by["Cleo "];
  struct Case {
    const char* label;
    bool person;
  } cases[] = {{"S1", true}, {"S2", false}, {"S3", false}, {"S4", true}, {"S5", true},
               {"S6", true}, {"S7", false}, {"S8", false}, {"S9", false}};
  for (const auto& c : cases) EXPECT_EQ(sp.given_by_a_person(c.label), c.person) << c.label;
}

TEST(SpeakersPeople, CountsHeardPeopleOnce) {
  Speakers sp;
  sp.speakers["S1"] = named("Anna");
  sp.speakers["S2"] = named(" Anna");
  sp.speakers["S3"].seconds = 1.0;
  sp.speakers["S4"] = named("Unheard");
  EXPECT_EQ(sp.people({}), 0u);
  std::vector<TranscriptLine> lines{english_line("u1", 0, 1, "S1"), english_line("u2", 1, 2, "S2"), english_line("u3", 2, 3, "S3"),
                                    english_line("u4", 3, 4, "S4", ""), english_line("u5", 3, 4, "?")};
  // Anna counts once for S1 and S2, since names are compared trimmed, and the unnamed S3 counts as
  // one more. S4 has no words and ? is nobody, which leaves 2.
  EXPECT_EQ(sp.people(lines), 2u);
}

TEST(SpeakersNames, BlankNamesAreNoneAndChineseNamesAreRomanisedForEnglish) {
  Speakers sp;
  sp.speakers["S1"] = named("   ");
  sp.speakers["S2"] = named(" Anna ");
  sp.speakers["S3"] = named("王小明");
  sp.speakers["S4"].seconds = 1.0;
  EXPECT_FALSE(sp.name_of("S1").has_value());
  // Trimming only decides whether a name is blank; the value returned keeps its spaces, so a
  // caller that compares names has to trim them.
  EXPECT_EQ(sp.name_of("S2"), " Anna ");  // as stored
  EXPECT_FALSE(sp.name_of("S4").has_value());
  EXPECT_FALSE(sp.name_of("S5").has_value());
  // Only the language asked for changes the form: the stored name stays in Chinese, and the
  // romanised one keeps the surname first.
  EXPECT_EQ(sp.name_in("S3", "en"), "Wang Xiaoming");
  EXPECT_EQ(sp.name_in("S3", "zh"), "王小明");
  EXPECT_FALSE(sp.name_in("S1", "en").has_value());
}

}  // namespace
