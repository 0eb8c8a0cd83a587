/*
 * Checks how a meeting's minutes are parsed, written and refused. Sample files go through `parse`,
 * `read`, `write` and `file_text`, and the results are compared byte for byte or against the
 * minutes schema. `read` answers on two levels: an error for a damaged file, and an empty value
 * when there is no file for the language. The helpers place a text where `minutes::path` looks for
 * it, so the folder must exist before a file is read or written.
 */
#include "contract/minutes/record.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "contract/layout.hpp"
#include "contract/schema.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace minutes_test {

namespace fs = std::filesystem;
namespace minutes = core::contract::minutes;
using core::contract::session::GeneratedBy;

// A missing sample is reported with its path. The check is not a fatal one, because gtest's fatal
// assertions cannot be used in a function that returns a value.
std::string golden(const std::string& name) {
  const fs::path p = test_support::data_path({"render", "minutes", name});
  EXPECT_TRUE(fs::is_regular_file(p)) << p;
  return test_support::slurp(p);
}

using test_support::slurp;

// A meeting folder of this layout, with the given text as its minutes file.
fs::path meeting_with(const test_support::TempDir& dir, std::string_view lang, const std::string& text) {
  fs::path meeting = dir / "meeting";
  // Existing folders are accepted, so a test may call this again in the same directory to replace
  // the minutes.
  fs::create_directories(meeting / ".quorvel");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // function returns. Binary mode keeps line ends unchanged, which the byte comparisons need.
  std::ofstream(minutes::path(meeting, lang), std::ios::binary) << text;
  return meeting;
}

// Adds one non-fatal failure for each schema violation, so a single run shows them all.
void expect_valid(const minutes::Minutes& m) {
  auto violations = core::contract::schema::validate_value(core::contract::schema::Contract::minutes, m.to_json(),
                                                           "minutes.json");
  for (const auto& v : violations) ADD_FAILURE() << v.display();
}

TEST(MinutesRecord, FilesRoundTripByteForByte) {
  for (auto [name, lang] : {std::pair{"full.zh.json", "zh"}, std::pair{"skill.en.json", "en"}}) {
    SCOPED_TRACE(name);
    test_support::TempDir dir("minutes");
    const std::string text = golden(name);
    auto read = minutes::read(meeting_with(dir, lang, text), lang);
    ASSERT_TRUE(read) << read.error().message();
    // The outer check rules out an error, this one rules out "no minutes". Both must hold before
    // `**read`.
    ASSERT_TRUE(read->has_value());
    expect_valid(**read);

    // Writing to a second folder makes sure the compared bytes come from `write` and not from the
    // input file.
    fs::path other = dir / "other";
    fs::create_directories(other / ".quorvel");
    ASSERT_TRUE(minutes::write(other, **read));
    EXPECT_EQ(slurp(minutes::path(other, lang)), text);
    EXPECT_EQ(minutes::file_text(**read), text);
  }
}

TEST(MinutesRecord, ReadsTheFieldsOfTheFile) {
  auto m = minutes::parse(golden("full.zh.json"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->lang, "zh");
  EXPECT_EQ(m->generated_by.mode, GeneratedBy::harness);
  EXPECT_EQ(m->generated_by.agent, "desk-agent");
  EXPECT_EQ(m->based_on, minutes::BasedOn::corrected);
  // The line break inside the summary survives parsing.
  EXPECT_NE(m->summary.find("\n第二段"), std::string::npos);
  ASSERT_EQ(m->recap.size(), 2u);
  EXPECT_EQ(m->recap[0].refs, (std::vector<std::string>{"u000001", "u000004"}));
  ASSERT_EQ(m->next_steps.size(), 2u);
  // Speaker placeholders stay as they are in the record; names are put in later, when the minutes
  // are rendered.
  EXPECT_EQ(m->next_steps[0].owner_note, "代{S3}");
  EXPECT_EQ(m->next_steps[1].owner, std::nullopt);
  EXPECT_EQ(m->next_steps[1].due_note, std::nullopt);
}

TEST(MinutesRecord, OlderKeysAreReadOverAndNotWrittenAgain) {
  auto m = minutes::parse(golden("legacy.zh.json"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->generated_by.agent, std::nullopt);
  EXPECT_EQ(m->next_steps[0].owner, std::nullopt);
  // Compared with a separate sample, since a file with older keys is not expected to come back
  // byte for byte.
  EXPECT_EQ(minutes::file_text(*m), golden("legacy.rewritten.zh.json"));
  expect_valid(*m);
}

TEST(MinutesRecord, CompactItemsForTheViewLog) {
  // The two absent fields differ in the output: `owner` is written as null, while `owner_note` is
  // left out altogether.
  minutes::NextStep step{.todo = "Send it", .owner = std::nullopt, .owner_note = std::nullopt,
                         .due = "Friday", .due_note = "said twice", .refs = {"u000003"}};
  EXPECT_EQ(core::contract::session::compact(step.to_json()),
            R"({"todo":"Send it","owner":null,"due":"Friday","due_note":"said twice","refs":["u000003"]})");
  minutes::Recap point{.text = "Agreed", .refs = {"u000001"}};
  EXPECT_EQ(core::contract::session::compact(point.to_json()), R"({"text":"Agreed","refs":["u000001"]})");
}

TEST(MinutesRecord, RefusedTexts) {
  // Opens the object and ends in a comma, so a case supplies the remaining fields and the closing
  // brace. Cases about the mode spell out the whole object instead.
  const std::string head = R"({"lang":"en","at":"2025-03-05T06:07:09Z","generated_by":{"mode":"skill"},)";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // a part of the message
  };
  // Each text breaks one rule, and the error must contain the given part. The unknown key `x` is
  // skipped as a value, yet a key repeated inside it is still refused.
  const std::vector<Case> cases = {
      {"no next_steps", head + R"("based_on":"final","summary":"s","recap":[]})", "next_steps"},
      {"top-level key twice", head + R"("based_on":"final","summary":"s","summary":"t","recap":[],"next_steps":[]})",
       "duplicate field `summary`"},
      {"key twice in a skipped value", head + R"("based_on":"final","summary":"s","recap":[],"next_steps":[],"x":{"a":1,"a":2}})",
       "duplicate field `a`"},
      {"unknown based_on", head + R"("based_on":"draft","summary":"s","recap":[],"next_steps":[]})", "draft"},
      {"unknown mode", R"({"lang":"en","at":"t","generated_by":{"mode":"cloud"},"based_on":"final","summary":"s","recap":[],"next_steps":[]})",
       "cloud"},
      {"no mode", R"({"lang":"en","at":"t","generated_by":{},"based_on":"final","summary":"s","recap":[],"next_steps":[]})",
       "mode"},
      {"recap item without refs", head + R"("based_on":"final","summary":"s","recap":[{"text":"a"}],"next_steps":[]})",
       "refs"},
      {"next step without todo", head + R"("based_on":"final","summary":"s","recap":[],"next_steps":[{"refs":["u000001"]}]})",
       "todo"},
      {"owner of the wrong type", head + R"("based_on":"final","summary":"s","recap":[],"next_steps":[{"todo":"t","owner":3,"refs":[]}]})",
       "string"},
      {"a character after the object", head + R"("based_on":"final","summary":"s","recap":[],"next_steps":[]} x)",
       "trailing"},
      {"not an object", "[]", "Minutes"},
  };
  for (const auto& c : cases) {
    auto m = minutes::parse(c.text);
    // Fatal, because the next statement reads `error()`, which is there only when parsing failed.
    ASSERT_FALSE(m) << c.what;
    EXPECT_NE(m.error().message().find(c.error), std::string::npos) << c.what << ": " << m.error().message();
  }
  // White space after the closing brace is accepted, in contrast to the stray `x` above.
  auto fine = minutes::parse(head + R"("based_on":"final","summary":"s","recap":[],"next_steps":[]}  )" + "\n\t\n");
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_TRUE(fine->next_steps.empty());
}

TEST(MinutesRecord, ReadOutcomes) {
  test_support::TempDir dir("minutes");
  // No file in that language: no minutes, not an error.
  fs::path meeting = meeting_with(dir, "zh", golden("full.zh.json"));
  auto none = minutes::read(meeting, "en");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  // A meeting folder that does not exist gives the same answer as a missing file.
  auto nowhere = minutes::read(dir / "missing", "zh");
  ASSERT_TRUE(nowhere);
  EXPECT_FALSE(nowhere->has_value());

  // A damaged file is an error carrying the parser's message, and stays as it was.
  const std::string broken = R"({"lang":"zh")";
  // Overwrites the earlier file in place, so `meeting` still points to the right folder.
  meeting_with(dir, "zh", broken);
  auto bad = minutes::read(meeting, "zh");
  ASSERT_FALSE(bad);
  // The kind must not be `not_found`, or a caller could mistake a damaged file for absent minutes.
  EXPECT_FALSE(bad.error().is(core::io::Kind::not_found));
  EXPECT_FALSE(bad.error().message().empty());
  EXPECT_EQ(slurp(minutes::path(meeting, "zh")), broken);

  // Text that is not UTF-8.
  meeting_with(dir, "zh", "{\"lang\":\"\xff\"}");
  // The byte 0xff cannot occur in UTF-8, so the text is refused although its braces and quotes are
  // complete.
  EXPECT_FALSE(minutes::read(meeting, "zh"));
}

TEST(MinutesRecord, WritesOnlyFilesOfTheTwoLanguages) {
  test_support::TempDir dir("minutes");
  auto m = minutes::parse(golden("skill.en.json"));
  ASSERT_TRUE(m);
  // The language becomes part of the file name, so this value would lead out of the meeting
  // folder. `write` has to refuse it before it touches the disk.
  m->lang = "../../escape";
  auto written = minutes::write(dir.path(), *m);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is(core::io::Kind::invalid_input));
  // Not even a subfolder may be left behind by the refused write.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace minutes_test
