/*
 * Checks the functions that answer questions about a session: who was heard, who still lacks a
 * name, which microphone lines repeat the system track, what host a web address names, and whether
 * a folder can be written. Hand-built transcript lines are reduced to a set of heard labels, and
 * that set is then held against the speaker table to count unnamed speakers and people. Many
 * checks run over tables of cases and print the input on failure. The folder checks touch the
 * disk, each in a temporary directory of its own, because gtest builds a new fixture object for
 * each test.
 */
#include "contract/session/queries.hpp"

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "contract/session/transcript.hpp"
#include "support/lines.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using session::GuessShown;
using session::SpeakerInfo;
using session::Track;
using session::TranscriptLine;
using Table = std::map<std::string, SpeakerInfo>;

using test_support::english_line;

// Fills in just the name and the guess and leaves the other fields at their defaults. No name at
// all (nullopt) and a blank name are separate inputs, and the tests below expect both to count as
// unnamed.
SpeakerInfo entry(std::optional<std::string> name, std::optional<session::Guess> guess = std::nullopt) {
  SpeakerInfo s;
  s.name = std::move(name);
  s.guess = std::move(guess);
  return s;
}

TEST(Blank, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* text;
    const char* trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\r", ""},
      {"\u3000\u00A0\u2028 ", ""},       // ideographic space, no-break space, line separator
      {"  Anna  Lena\t", "Anna  Lena"},  // inner white space stays
      {"\u200B", "\u200B"},              // zero width space is not White_Space
      {"\u3000王小明\u3000", "王小明"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::trim_white_space(c.text), c.trimmed) << c.text;
    // The expected blankness is derived from the trimmed text, so the two functions cannot
    // disagree on what white space is: a zero width space survives trimming and therefore is not
    // blank.
    EXPECT_EQ(session::is_blank(c.text), std::string_view(c.trimmed).empty()) << c.text;
  }
}

TEST(HeardIn, LabelsOfLinesWithWordsWithoutTheUnknownSpeaker) {
  // Each line fails to count for a different reason: u1 has words but the unknown label, u2 holds
  // nothing but white space, u3 is empty.
  std::vector<TranscriptLine> nobody{english_line("u1", 0, 1, "?"), english_line("u2", 1, 2, "S1", " \u3000"),
                                     english_line("u3", 2, 3, "S2", "")};
  EXPECT_TRUE(session::heard_in(nobody).empty());
  // The table has a guess for S1 and a name for S2, yet all results are empty or zero: what counts
  // is who was heard, not which rows exist.
  Table t{{"S1", entry(std::nullopt, session::Guess{"Anna", {"u2"}})}, {"S2", entry("Bo")}};
  EXPECT_TRUE(session::guesses_in(t, nobody).empty());
  EXPECT_EQ(session::unnamed_in(t, session::heard_in(nobody)), 0u);
  EXPECT_EQ(session::people_in(t, session::heard_in(nobody)), 0u);

  std::vector<TranscriptLine> lines{english_line("u1", 0, 1, "S2"), english_line("u2", 1, 2, "S10"), english_line("u3", 2, 3, "S2"),
                                    english_line("u4", 2, 3, "?")};
  // S2 speaks twice and appears once. The set sorts as plain text, which puts S10 before S2;
  // numeric order is the job of by_speaker_number.
  EXPECT_EQ(session::heard_in(lines), (std::set<std::string>{"S10", "S2"}));
}

TEST(BySpeakerNumber, NumberedLabelsSortByNumber) {
  using std::strong_ordering;
  // The prefix is compared before the number, so S7 comes before T1 although 7 is greater than 1.
  // The largest number that still counts is 18446744073709551615, the top of an unsigned 64-bit
  // integer; one more and the label sorts before S1 as if it had no number.
  struct Case {
    const char* a;
    const char* b;
    strong_ordering order;
  } cases[] = {
      {"S2", "S10", strong_ordering::less},
      {"S", "S1", strong_ordering::less},
      {"S7", "T1", strong_ordering::less},
      {"S10", "S10", strong_ordering::equal},
      {"S01", "S1", strong_ordering::less},  // equal numbers: the whole labels decide
      {"S18446744073709551615", "S2", strong_ordering::greater},
      {"S18446744073709551616", "S1", strong_ordering::less},  // overflows: no number
      {"?", "S1", strong_ordering::less},
      {"12", "S1", strong_ordering::less},  // empty prefix
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::by_speaker_number(c.a, c.b), c.order) << c.a << " " << c.b;
    auto reverse = c.order == strong_ordering::less      ? strong_ordering::greater
                   : c.order == strong_ordering::greater ? strong_ordering::less
                                                         : strong_ordering::equal;
    // Each pair is also compared the other way round, because sorting with an order that
    // contradicts itself when swapped is undefined behaviour.
    EXPECT_EQ(session::by_speaker_number(c.b, c.a), reverse) << c.b << " " << c.a;
  }
}

TEST(GuessesIn, RowsForHeardUnnamedSpeakersWithLiveRefs) {
  using session::Guess;
  Table t{
      {"S1", entry(std::nullopt, Guess{"  Anna ", {"u1", "gone", "u1"}})},  // trimmed, refs filtered, repeat kept
      {"S10", entry(std::nullopt, Guess{"Cleo", {"u10"}})},
      {"S2", entry("   ", Guess{"Bo", {"u2"}})},                // blank name counts as unnamed
      {"S3", entry("Dan", Guess{"Not shown", {"u3"}})},         // named: no row
      {"S4", entry(std::nullopt, Guess{" \t", {"u4"}})},        // blank guess
      {"S5", entry(std::nullopt, Guess{"Eve", {"u5b", "x"}})},  // refs only to a blank line and nothing
      {"S6", entry(std::nullopt, Guess{"Fay", {"u1"}})},        // not heard
      {"S7", entry(std::nullopt)},                              // no guess
  };
  // S6 has a line, but an empty one, so its guess gets no row even though it refers to u1, which
  // has words. S5 is heard through u5, yet its guess points to the blank u5b and to an id that
  // does not exist.
  std::vector<TranscriptLine> lines{
      english_line("u1", 0, 1, "S1"),  english_line("u10", 1, 2, "S10"), english_line("u2", 2, 3, "S2"),       english_line("u3", 3, 4, "S3"),
      english_line("u4", 4, 5, "S4"),  english_line("u5", 5, 6, "S5"),   english_line("u5b", 6, 7, "S5", " "), english_line("u6", 7, 8, "S6", ""),
  };
  auto rows = session::guesses_in(t, lines);
  ASSERT_EQ(rows.size(), 3u);
  // The count is taken after filtering: three refs lose "gone", and the two mentions of u1 give 2.
  // Rows come in speaker number order, while the map itself would yield S1, S10, S2.
  EXPECT_EQ(rows[0], (GuessShown{"S1", "Anna", {"u1", "u1"}, 2}));
  EXPECT_EQ(rows[1], (GuessShown{"S2", "Bo", {"u2"}, 1}));
  EXPECT_EQ(rows[2], (GuessShown{"S10", "Cleo", {"u10"}, 1}));
  // Comparing the text rather than parsed objects also pins the order of the keys.
  EXPECT_EQ(session::compact(rows[0].to_json()), R"({"speaker":"S1","name":"Anna","refs":["u1","u1"],"count":2})");
}

TEST(UnnamedAndPeople, CountHeardSpeakers) {
  Table t{{"S1", entry("Anna")}, {"S2", entry(" Anna ")}, {"S3", entry(std::nullopt)},
          {"S4", entry("\t")},   {"S5", entry("anna")},   {"S6", entry("Unheard")}};
  // S9 is heard but has no row in the table, and S6 has a name but is not heard; neither adds to a
  // count. That leaves S3 as the one unnamed speaker.
  std::set<std::string> heard{"S1", "S2", "S3", "S9"};
  EXPECT_EQ(session::unnamed_in(t, heard), 1u);
  EXPECT_EQ(session::people_in(t, heard), 2u);  // Anna once, S3 once
  // S4 has a tab for a name, so it raises the unnamed count from 1 to 2 and still counts as a
  // person. With "anna" from S5 the people go from 2 to 4.
  heard.insert("S4");
  heard.insert("S5");
  EXPECT_EQ(session::unnamed_in(t, heard), 2u);
  EXPECT_EQ(session::people_in(t, heard), 4u);  // case differs: anna is another person
  EXPECT_EQ(session::unnamed_in(t, {}), 0u);
  EXPECT_EQ(session::people_in(t, {}), 0u);
}

TEST(EchoSuspects, MicLinesOfNobodyMostlyUnderSpokenSystemLines) {
  // A suspect needs at least half its time under system lines and a real overlap with one that has
  // words. m6 runs from 9 to 11 and f1 ends at 10, so 1 of 2 seconds is enough; m4 has 2 of 6 and
  // is not. The lines are not in order of start time: s1 at 5.0 follows m5 at 21.0.
  std::vector<TranscriptLine> lines{
      english_line("f1", 0.0, 10.0, "S1", "far end", Track::system),
      english_line("m1", 1.0, 3.0, "?"),                     // suspect
      english_line("m2", 2.0, 4.0, "S2"),                    // numbered speaker: never
      english_line("m3", 4.0, 5.0, "?", "  "),               // no words
      english_line("m4", 8.0, 14.0, "?"),                    // only a third covered
      english_line("f2", 20.0, 30.0, "?", " ", Track::system),  // blank far line
      english_line("m5", 21.0, 22.0, "?"),                   // covered, but only by a blank line
      english_line("s1", 5.0, 6.0, "?", "x", Track::system),  // system lines are not suspects
      english_line("m6", 9.0, 11.0, "?"),                    // half covered by f1: suspect
      english_line("f3", 40.0, 41.0, "?", " ", Track::system),
      english_line("f4", 41.0, 44.0, "?", "spoken", Track::system),
      english_line("m7", 40.0, 41.0, "?"),  // covered by blank f3; touches f4 only at 41.0, no strict overlap
      english_line("m8", 40.5, 41.5, "?"),  // covered by f3 and f4, overlaps spoken f4
  };
  EXPECT_EQ(session::echo_suspects(lines), (std::vector<std::string>{"m1", "m6", "m8"}));
  EXPECT_TRUE(session::echo_suspects({}).empty());
}

TEST(WebSite, HostOfAPlainWebAddress) {
  struct Case {
    const char* text;
    std::optional<std::string_view> site;
  } cases[] = {
      {"https://www.example.com:8443/a/b?q=1#frag", "example.com"},
      {"http://intranet", "intranet"},
      {"https://Example.COM/Path", "Example.COM"},
      {"https://example.com:65535", "example.com"},
      {"https://www.", std::nullopt},     // ends with a dot
      {"https://www.x", "x"},
      {"https://wwwx.org", "wwwx.org"},
      {"https://a.b/%E4%B8%AD~_-.!$&'()*", std::nullopt},  // parentheses are not allowed
      {"https://a.b/@!$&'*+,;=%:?#", "a.b"},
      {"https://a.b/中文/ü", "a.b"},
      {"https://a.b/x\u3000y", std::nullopt},
      {"https://a.b/😀", std::nullopt},  // a symbol, not a letter
      {"https://", std::nullopt},
      {"https://:80", std::nullopt},
      {"https://a.b:123456", std::nullopt},
      {"https://a.b:", std::nullopt},
      {"https://a.b:8x", std::nullopt},
      {"https://-a.b", std::nullopt},
      {"https://a.b-", std::nullopt},
      {"https://.a.b", std::nullopt},
      {"https://a.b./", std::nullopt},
      {"https://a_b.c", std::nullopt},
      {"HTTPS://a.b", std::nullopt},
      {"ftp://a.b", std::nullopt},
      {"https://a.b/with space", std::nullopt},
      {" https://a.b", std::nullopt},
      {"https://a.b?x", "a.b"},
      {"https://a.b#x", "a.b"},
      {"https://user@a.b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session::web_site(c.text), c.site) << c.text;
  const std::string text = "https://www.example.org/";
  auto site = session::web_site(text);
  ASSERT_TRUE(site.has_value());
  EXPECT_EQ(site->data(), text.data() + 12);  // a part of the given text
}

class TakesAFile : public ::testing::Test {
 protected:
  bool empty(const fs::path& dir) const { return fs::is_empty(dir); }
  // Must stay above root_, which is initialised from it: members are initialised in the order they
  // are declared.
  test_support::TempDir tmp_{"queries"};
  fs::path root_ = tmp_.path();
};

TEST_F(TakesAFile, WritableFolderTakesAFileAndKeepsNoProbe) {
  // The name has to match the one takes_a_file builds, which works because both use the id of this
  // same process.
  fs::path probe = root_ / fmt::format(".quorvel-write-probe-{}", ::getpid());
  std::ofstream(probe) << "stale";  // an existing probe is emptied, then removed
  EXPECT_TRUE(session::takes_a_file(root_));
  EXPECT_TRUE(empty(root_));
}

TEST_F(TakesAFile, MissingFolderOrNewerLibraryTakesNone) {
  EXPECT_FALSE(session::takes_a_file(root_ / "missing"));
  // Asking about a folder must not create it.
  EXPECT_FALSE(fs::exists(root_ / "missing"));

  fs::path lib = root_ / "lib";
  fs::create_directories(lib / ".quorvel");
  // The meeting folder is writable, so the refusal has to come from the version in the library
  // above it. The empty folder afterwards shows that no probe was left behind.
  std::ofstream(lib / ".quorvel" / "config.json") << R"({"library_version": 3, "default_lang": "en"})";
  fs::create_directories(lib / "meeting");
  EXPECT_FALSE(session::takes_a_file(lib / "meeting"));
  EXPECT_TRUE(empty(lib / "meeting"));
}

TEST_F(TakesAFile, ReadOnlyFolderTakesNone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes through permissions";
  fs::create_directories(root_ / "ro");
  fs::permissions(root_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(session::takes_a_file(root_ / "ro"));
  // EXPECT lets the test go on after a failure, so this line is reached either way. Without write
  // permission, nothing left inside the folder could be deleted.
  fs::permissions(root_ / "ro", fs::perms::owner_all);
}

// A minimal operation for view_body, which here needs nothing from its elements but to_json().
struct FakeOp {
  std::string kind;
  std::string text;
  session::Json to_json() const { return session::Writer().always("op", kind).always("text", text).done(); }
};

TEST(ViewBody, OneCompactObjectPerLine) {
  EXPECT_EQ(session::view_body(std::vector<FakeOp>{}), "");
  std::vector<FakeOp> ops{{"meta", "a\nb"}, {"line", "王"}};
  // The line break inside the text is written as an escape, so a real one marks the end of an
  // object and the body can be split on it. The last object ends with one too, while an empty list
  // gives no text at all.
  EXPECT_EQ(session::view_body(ops), "{\"op\":\"meta\",\"text\":\"a\\nb\"}\n{\"op\":\"line\",\"text\":\"王\"}\n");
}

}  // namespace
