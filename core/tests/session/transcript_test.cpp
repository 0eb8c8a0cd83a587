/*
 * Checks the two files of a meeting that hold one JSON record per line, the transcript and the
 * summaries, through Session's read, append, ensure and rewrite calls. The fixture opens a Session
 * on a new meeting folder, and tests that need odd or damaged content write it straight into the
 * file, past the Session. The rule behind most cases is that one bad line fails the whole read,
 * except a last line cut off before its newline. Two smaller suites need no folder: one compares
 * the direct line writer with the JSON tree, the other decides which texts count as blank. One
 * test appends from two processes at once.
 */
#include "contract/session/transcript.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/children.hpp"

#include "contract/session/session.hpp"
#include "support/files.hpp"
#include "support/meeting_folder.hpp"
#include "support/temp_home.hpp"

namespace transcript_test {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using session::Session;
using session::SummaryLine;
using session::TranscriptLine;
using test_support::named_file;
using test_support::slurp;
using test_support::spill;

fs::path fixture(std::string_view name) { return test_support::data_path({"session", "transcript", name}); }

// The JSON error a read failure carries, found through the file wrapper.
const core::json::Error* json_error(const core::io::Error& err) {
  // Looks one level down: an error with a source is taken as the file wrapper, one without is used
  // itself. The result is null when the payload is of another type, so callers check it before
  // use, and it points into err, which has to outlive it.
  const core::io::Error* e = err.source() ? err.source() : &err;
  return std::get_if<core::json::Error>(&e->payload());
}

// Sets the fields a test is likely to compare; track, src, rev, replaced_by and echo keep the
// defaults of TranscriptLine.
TranscriptLine line(std::string id, double t0, double t1, std::string text = "hello") {
  TranscriptLine l;
  l.id = std::move(id);
  l.t0 = t0;
  l.t1 = t1;
  l.speaker = "S1";
  l.text = std::move(text);
  l.lang = "en";
  l.conf = 0.5;
  return l;
}

class TranscriptFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::bare_meeting(root_ / "library");
    auto s = Session::new_from_path(dir_);
    // A fatal failure in SetUp keeps gtest from running the test body, so s() is never called on
    // an empty optional.
    ASSERT_TRUE(s.has_value());
    session_.emplace(std::move(*s));
  }

  // The Session is handed out as const, so the appends and rewrites in these tests go through
  // const methods as well.
  const Session& s() const { return *session_; }
  fs::path transcript() const { return s().transcript_path(); }

  test_support::TempHome tmp_{"transcript"};
  fs::path root_ = tmp_.path();
  fs::path dir_;
  std::optional<Session> session_;
};

TEST_F(TranscriptFile, StoredLinesReadEveryField) {
  const std::string original = slurp(fixture("transcript.jsonl"));
  ASSERT_FALSE(original.empty());
  spill(transcript(), original);
  auto lines = s().read_transcript();
  ASSERT_TRUE(lines.has_value()) << lines.error().message();
  ASSERT_EQ(lines->size(), 6u);
  EXPECT_EQ((*lines)[0].text, "大家好，我们开始吧。");
  EXPECT_EQ((*lines)[1].text, "Can you hear me? \"Yes\"\tfine\n");
  EXPECT_EQ((*lines)[2].replaced_by, (std::vector<std::string>{"u000003", "u000004"}));
  EXPECT_TRUE((*lines)[4].echo);
  EXPECT_EQ((*lines)[4].src, session::Src::corrected);
  // The highest value a 32-bit rev can hold, 2^32 - 1; the refused forms below try the next one.
  EXPECT_EQ((*lines)[5].rev, 4294967295u);
  // An empty list is kept apart from no list at all: it is written back as [] while an absent one
  // leaves no key.
  EXPECT_EQ((*lines)[5].replaced_by, std::vector<std::string>{});
}

TEST_F(TranscriptFile, SummaryLinesReadEveryField) {
  const std::string original = slurp(fixture("summaries.jsonl"));
  spill(s().summaries_path(), original);
  auto lines = s().read_summaries();
  ASSERT_TRUE(lines.has_value()) << lines.error().message();
  ASSERT_EQ(lines->size(), 2u);
  ASSERT_EQ((*lines)[0].background.size(), 2u);
  EXPECT_EQ((*lines)[0].background[0].source, "https://example.org/ga");
  // The source of a background note is optional, and the first note shows that it is read when
  // given.
  EXPECT_FALSE((*lines)[0].background[1].source.has_value());
  EXPECT_TRUE((*lines)[1].background.empty());
  EXPECT_EQ((*lines)[1].generated_by, session::GeneratedBy::byok);
  // The time is kept as text and not checked, so a value that is no time doesn't fail the read.
  EXPECT_EQ((*lines)[1].at, "not a time");
}

// Forms that read, and the line each is written back as.
TEST_F(TranscriptFile, AcceptedFormsAndTheirWrittenForm) {
  // Has no braces, so that a case can put further keys before or after it. Its keys stand in the
  // order in which lines are written, which makes it the expected output too.
  const std::string base = R"("id":"u000001","t0":1.0,"t1":2.0,"track":"mic","speaker":"S1","text":"hi","lang":"en","conf":0.5,"src":"live","rev":1)";
  const std::string plain = "{" + base + "}\n";
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  // The forms differ but mean the same record, so most are written back as the plain line. For
  // example "t0":1 comes back as 1.0, and {"mic":null} as "mic". The exception is rev 0 with an
  // empty replaced_by, where both values differ from the plain line and must survive.
  const Case cases[] = {
      {"echo false is left out", "{" + base + R"(,"echo":false})", plain},
      {"replaced_by null is none", "{" + base + R"(,"replaced_by":null})", plain},
      {"unknown keys are dropped", R"({"extra":{"a":[1,2]},)" + base + R"(,"later":null})", plain},
      {"keys in any order", R"({"rev":1,"src":"live","conf":0.5,"lang":"en","text":"hi","speaker":"S1","track":"mic","t1":2.0,"t0":1.0,"id":"u000001"})",
       plain},
      {"a whole float gets its fraction", R"({"id":"u000001","t0":1,"t1":2,"track":"mic","speaker":"S1","text":"hi","lang":"en","conf":0.5,"src":"live","rev":1})",
       plain},
      {"a word as a one-key object", R"({"id":"u000001","t0":1.0,"t1":2.0,"track":{"mic":null},"speaker":"S1","text":"hi","lang":"en","conf":0.5,"src":"live","rev":1})",
       plain},
      {"rev 0 and an empty replaced_by read", R"({"id":"u000001","t0":1.0,"t1":2.0,"track":"mic","speaker":"S1","text":"hi","lang":"en","conf":0.5,"src":"live","rev":0,"replaced_by":[]})",
       R"({"id":"u000001","t0":1.0,"t1":2.0,"track":"mic","speaker":"S1","text":"hi","lang":"en","conf":0.5,"src":"live","rev":0,"replaced_by":[]})"
       "\n"},
      {"blank lines are read over", "\n  \n{" + base + "}\r\n\n", plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The added newline ends the record, so it is read as a finished line and not as the rest of
    // an interrupted append.
    spill(transcript(), c.text + "\n");
    auto lines = s().read_transcript();
    ASSERT_TRUE(lines.has_value()) << lines.error().message();
    ASSERT_EQ(lines->size(), 1u);
    // Writing back exactly what was read shows the written form without a second set of hand-made
    // records.
    ASSERT_TRUE(s().rewrite_transcript(*lines).has_value());
    EXPECT_EQ(slurp(transcript()), c.written);
  }
}

TEST_F(TranscriptFile, RefusedFormsFailTheWholeReadNamingTheFile) {
  const std::string good = R"({"id":"u000001","t0":1.0,"t1":2.0,"track":"mic","speaker":"S1","text":"hi","lang":"en","conf":0.5,"src":"live","rev":1})";
  // Changes the first match in a copy of the good line. Replacing 1.0 by NaN therefore hits t0,
  // which comes first. A text that isn't in the line would make replace throw.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string bad;
    const char* says;
  };
  // A null is not treated alike everywhere: replaced_by takes it as none, but echo and t0 refuse
  // it. The three bad rev values fail in different ways, below zero, one past 2^32 - 1 and not
  // whole, and all have to name u32.
  const Case cases[] = {
      {"duplicate key", with(R"("rev":1)", R"("rev":1,"rev":1)"), "duplicate field"},
      {"missing t0", with(R"("t0":1.0,)", ""), "missing field `t0`"},
      {"t0 null", with(R"("t0":1.0)", R"("t0":null)"), "t0"},
      {"echo null", with(R"("rev":1)", R"("rev":1,"echo":null)"), "invalid type: null"},
      {"capital track", with(R"("mic")", R"("Mic")"), "unknown variant `Mic`"},
      {"unknown src", with(R"("live")", R"("draft")"), "`live`, `teams`, `final` or `corrected`"},
      {"negative rev", with(R"("rev":1)", R"("rev":-1)"), "u32"},
      {"rev beyond 32 bits", with(R"("rev":1)", R"("rev":4294967296)"), "u32"},
      {"fraction rev", with(R"("rev":1)", R"("rev":1.5)"), "u32"},
      {"a word object with a value", with(R"("mic")", R"({"mic":true})"), "invalid type"},
      {"text as a number", with(R"("hi")", "3"), "invalid type"},
      {"not a number", with("1.0", "NaN"), ""},
      {"not an object", "[1,2]", "struct TranscriptLine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad line sits between good ones and ends with its newline.
    spill(transcript(), good + "\n" + c.bad + "\n" + good + "\n");
    auto lines = s().read_transcript();
    ASSERT_FALSE(lines.has_value());
    EXPECT_EQ(lines.error().kind(), core::io::Kind::other);
    EXPECT_EQ(named_file(lines.error()), "transcript.jsonl");
    EXPECT_NE(lines.error().message().find(c.says), std::string::npos) << lines.error().message();
    const auto* j = json_error(lines.error());
    // The pointer is used on the next line, so a failure that carries no JSON error has to stop
    // the test here.
    ASSERT_NE(j, nullptr);
    // The bad record is the second line of the file, yet the JSON error carries 1. Don't take this
    // number for the place in the file.
    EXPECT_EQ(j->line, 1u);
  }
}

TEST_F(TranscriptFile, RefusedSummaryLinesFailTheWholeRead) {
  const std::string good = R"({"id":"s1","t0":0.0,"t1":1.0,"lang":"en","text":"x","generated_by":"local","at":"2024-05-01T09:35:00Z"})";
  // In turn: generated_by missing, generated_by unknown, a background note without its text,
  // background as an object instead of a list, and two objects on one line. The last one shows
  // that a line holds exactly one record.
  const std::string cases[] = {
      R"({"id":"s1","t0":0.0,"t1":1.0,"lang":"en","text":"x","at":"2024-05-01T09:35:00Z"})",
      R"({"id":"s1","t0":0.0,"t1":1.0,"lang":"en","text":"x","generated_by":"cloud","at":"z"})",
      R"({"id":"s1","t0":0.0,"t1":1.0,"lang":"en","text":"x","background":[{"term":"a"}],"generated_by":"local","at":"z"})",
      R"({"id":"s1","t0":0.0,"t1":1.0,"lang":"en","text":"x","background":{"term":"a","text":"b"},"generated_by":"local","at":"z"})",
      R"({"id":"s1","t0":0.0,"t1":1.0,"lang":"en","text":"x","generated_by":"local","at":"z"} {"id":"s2"})",
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad);
    // Good lines on both sides show that they don't rescue the read, and that the bad line isn't
    // excused as a cut-off last one.
    spill(s().summaries_path(), good + "\n" + bad + "\n" + good + "\n");
    auto lines = s().read_summaries();
    ASSERT_FALSE(lines.has_value());
    EXPECT_EQ(named_file(lines.error()), "summaries.jsonl");
  }
}

TEST_F(TranscriptFile, MissingEmptyAndBlankFilesHoldNoLines) {
  auto missing = s().read_transcript();
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  // Reading must not create the file; that is left to ensure_transcript and the writes.
  EXPECT_FALSE(fs::exists(transcript()));
  auto view = s().transcript_view();
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->empty());
  auto summaries = s().read_summaries();
  ASSERT_TRUE(summaries.has_value());
  EXPECT_TRUE(summaries->empty());

  // Lines of nothing but spaces count as blank too, so a file with content on disk can still hold
  // no records.
  spill(transcript(), "\n\n   \n");
  auto blank = s().read_transcript();
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->empty());
}

TEST_F(TranscriptFile, EnsureCreatesAnEmptyFileAndKeepsAnExistingOne) {
  ASSERT_TRUE(s().ensure_transcript().has_value());
  ASSERT_TRUE(fs::exists(transcript()));
  EXPECT_EQ(fs::file_size(transcript()), 0u);

  ASSERT_TRUE(s().append_transcript(line("u000001", 0, 1)).has_value());
  const std::string before = slurp(transcript());
  // Calling it on a file that has lines must neither empty nor rewrite it, so a caller needn't
  // look first.
  ASSERT_TRUE(s().ensure_transcript().has_value());
  EXPECT_EQ(slurp(transcript()), before);
}

TEST_F(TranscriptFile, RewriteOfNothingLeavesAnEmptyFileAndNoTemporary) {
  ASSERT_TRUE(s().append_transcript(line("u000001", 0, 1)).has_value());
  ASSERT_TRUE(s().rewrite_transcript({}).has_value());
  // Rewriting with no lines empties the file but keeps it in place.
  EXPECT_EQ(slurp(transcript()), "");
  auto lines = s().read_transcript();
  ASSERT_TRUE(lines.has_value());
  EXPECT_TRUE(lines->empty());
  // Temporary files are looked for in the meeting's data folder, by the ".tmp-" part of their
  // names.
  for (const auto& entry : fs::directory_iterator(dir_ / ".quorvel"))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST_F(TranscriptFile, NonFiniteNumbersStillReadBack) {
  // JSON has no form for NaN or infinity, and a null t0 is refused on reading. The append
  // therefore has to write some finite number, or this one line would make the whole transcript
  // unreadable.
  auto l = line("u000001", std::nan(""), INFINITY);
  l.conf = -INFINITY;
  ASSERT_TRUE(s().append_transcript(l).has_value());
  auto lines = s().read_transcript();
  ASSERT_TRUE(lines.has_value()) << lines.error().message();
  ASSERT_EQ(lines->size(), 1u);
  // Just being finite is required; which number stands in for each value is left open here.
  EXPECT_TRUE(std::isfinite((*lines)[0].t0) && std::isfinite((*lines)[0].t1) && std::isfinite((*lines)[0].conf));
}

// Lines written straight are the text of their trees, odd values included.
TEST(TranscriptLineText, IsTheCompactTextOfTheTree) {
  // Three records: a plain one, one with awkward values in most fields, and one whose replaced_by
  // is set but empty.
  std::vector<TranscriptLine> lines;
  lines.push_back(line("u000001", 1.25, 3));
  // The id needs a quote and a backslash escaped. The text mixes a tab, a control character, two
  // bytes that are not valid UTF-8, and characters beyond ASCII, since escaping is where two
  // writers are likeliest to differ.
  auto odd = line("u\"2\\", std::nan(""), -INFINITY, "tab\there \x01 \xff\xfe 张伟 \u00e9");
  odd.track = session::Track::system;
  odd.speaker = "?";
  odd.conf = 1e-7;
  odd.src = session::Src::corrected;
  odd.rev = 4294967295u;
  odd.replaced_by = std::vector<std::string>{"u000003", "u000004"};
  odd.echo = true;
  lines.push_back(odd);
  // Negative zero and 1e21 try the number format at its edges: a sign without a value, and a size
  // where formatters often turn to an exponent.
  auto none = line("u000005", -0.0, 1e21);
  none.replaced_by = std::vector<std::string>{};
  lines.push_back(none);
  for (const auto& l : lines) {
    std::string direct;
    l.append_line(direct);
    // There are two ways to write a line, one straight to text and one through a tree. A field
    // added to one and not to the other, or put in another order, shows up here.
    EXPECT_EQ(direct, session::compact(l.to_json()));
  }

  SummaryLine plain;
  plain.id = "s1";
  plain.t0 = 0;
  plain.t1 = INFINITY;
  plain.lang = "zh";
  plain.text = "总结\n\"quoted\"";
  plain.at = "2024-05-01T09:05:00Z";
  // Copied before the changes, so plain keeps its default generator and empty background and both
  // forms are covered.
  SummaryLine noted = plain;
  noted.generated_by = session::GeneratedBy::skill;
  // One note without a source and one with, the second also with a control character in its term.
  noted.background = {{"term", "text", std::nullopt}, {"t\x02", "x", "meeting:earlier"}};
  for (const auto& s : {plain, noted}) {
    std::string direct;
    s.append_line(direct);
    EXPECT_EQ(direct, session::compact(s.to_json()));
  }
}

// A crash mid-append leaves the last line without its newline.
TEST_F(TranscriptFile, TornLastLineIsReadOverAndNeverJoinsTheNextAppend) {
  ASSERT_TRUE(s().append_transcript(line("u000001", 0, 1)).has_value());
  ASSERT_TRUE(s().append_transcript(line("u000002", 1, 2)).has_value());
  const std::string whole = slurp(transcript());
  // The fragment stops inside the key "track" and has no newline, as when a write ends partway.
  spill(transcript(), whole + R"({"id":"u000003","t0":2.0,"t1":3.0,"tra)");

  auto lines = s().read_transcript();
  ASSERT_TRUE(lines.has_value()) << lines.error().message();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[1].id, "u000002");

  // The next append drops the fragment instead of gluing onto it.
  ASSERT_TRUE(s().append_transcript(line("u000003", 2, 3)).has_value());
  lines = s().read_transcript();
  ASSERT_TRUE(lines.has_value()) << lines.error().message();
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[2].id, "u000003");
  // Had the new record been put right behind the fragment, its opening brace would follow "tra
  // directly, which is the text searched for.
  EXPECT_EQ(slurp(transcript()).find("\"tra{"), std::string::npos);

  // A whole record that only lacks its newline is kept.
  const std::string now = slurp(transcript());
  // Takes off nothing but the final newline, so the last record is still complete JSON and has to
  // count as the third line.
  spill(transcript(), now.substr(0, now.size() - 1));
  ASSERT_TRUE(s().read_transcript().has_value());
  EXPECT_EQ(s().read_transcript()->size(), 3u);
  // The append has to supply the missing newline before its own record. Otherwise records three
  // and four would share a line, and the read could not give four.
  ASSERT_TRUE(s().append_transcript(line("u000004", 3, 4)).has_value());
  lines = s().read_transcript();
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->size(), 4u);
}

// Marks the limit of the leniency shown above: a broken line is passed over just when it is the
// last and lacks its newline. A broken line that ends with one was written in full, so it is
// damage and has to be reported.
TEST_F(TranscriptFile, MalformedLineBeforeTheLastStillFails) {
  ASSERT_TRUE(s().append_transcript(line("u000001", 0, 1)).has_value());
  const std::string whole = slurp(transcript());
  spill(transcript(), whole + "{\"id\":\"u0000\n" + whole);
  auto lines = s().read_transcript();
  ASSERT_FALSE(lines.has_value());
  EXPECT_EQ(named_file(lines.error()), "transcript.jsonl");

  // The torn line is the last one, but it ends with a newline: it fails too.
  spill(transcript(), whole + "{\"id\":\"u0000\n");
  EXPECT_FALSE(s().read_transcript().has_value());
}

TEST_F(TranscriptFile, TooNewLibraryRefusesEveryWrite) {
  fs::create_directories(root_ / "library" / ".quorvel");
  // Written after SetUp has opened the Session, so the refusal has to come from a check at each
  // write.
  spill(root_ / "library" / ".quorvel" / "config.json", R"({"library_version": 99})");
  EXPECT_FALSE(s().ensure_transcript().has_value());
  EXPECT_FALSE(s().append_transcript(line("u000001", 0, 1)).has_value());
  EXPECT_FALSE(s().rewrite_transcript({line("u000001", 0, 1)}).has_value());
  SummaryLine sum;
  sum.id = "s1";
  EXPECT_FALSE(s().append_summary(sum).has_value());
  // Even ensure_transcript, which writes no record, must not leave a new file in a library it may
  // not write to.
  EXPECT_FALSE(fs::exists(transcript()));
  EXPECT_FALSE(fs::exists(s().summaries_path()));
}

// Two processes appending at once lose no line and tear none.
TEST_F(TranscriptFile, AppendsFromTwoProcessesAllArrive) {
  constexpr int per_child = 200;
  // The function runs once in each child, with k as 0 and 1, and what it returns arrives as that
  // child's exit status.
  const auto statuses = test_support::in_children(2, [&](int k) {
    // Ids can't clash: for i = 7 the children write u000007 and u100007. Each text is 300 equal
    // letters, a in one child and b in the other, so the records are long enough to give an
    // unguarded write a chance to mix.
    for (int i = 0; i < per_child; ++i)
      if (!s().append_transcript(line(fmt::format("u{}{:05}", k, i), i, i + 1, std::string(300, 'a' + k))))
        return 1;
    return 0;
  });
  for (int status : statuses) ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto lines = s().read_transcript();
  // This check covers torn lines, because a mixed-up line ended by a newline would fail the whole
  // read. The count after it covers lost ones: 2 times 200 is 400.
  ASSERT_TRUE(lines.has_value()) << lines.error().message();
  EXPECT_EQ(lines->size(), 2u * per_child);
}

TEST(HasWords, OnlyUnicodeWhiteSpaceIsBlank) {
  struct Case {
    const char* text;
    bool words;
  };
  // The blank group includes the ideographic space U+3000, the no-break space U+00A0 and the em
  // space U+2003, which a test for ASCII spaces would miss. U+200B, the zero width space, is not
  // white space in Unicode and so counts as words, as does a lone full stop.
  const Case cases[] = {
      {"", false},         {"   ", false},      {" \t\n\r", false}, {"\u3000\u3000", false}, {"\u00a0\u2003", false},
      {"a", true},         {" 好 ", true},      {"\u3000。", true}, {"\u200b", true},
  };
  for (const auto& c : cases) {
    TranscriptLine l;
    l.text = c.text;
    EXPECT_EQ(l.has_words(), c.words) << '"' << c.text << '"';
  }
}

}  // namespace transcript_test
