// The local prompts folder as a job reads it: the words and templates of a
// language, the job templates after their edits, and the two fillers.
#include <gtest/gtest.h>

#include <fstream>

#include "intelligence/local.hpp"
#include "intelligence/local/minutes/prompt.hpp"
#include "intelligence/local/summary.hpp"
#include "intelligence/local/words.hpp"
#include "intelligence/local_prompts_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace core::intelligence::local;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk, so line ends are compared too. A file that
// cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Loads each language from the shipped fixture and compares the result with the raw files, so a
// template changed on its way in would show up here.
TEST(LocalPrompts, BothLanguagesLoadTheirWordsPassesAndEditedJobs) {
  for (std::string_view lang : {"zh", "en"}) {
    const auto p = local_test::prompts(lang);
    std::vector<std::string> names;
    for (const auto& [name, text] : p.passes) names.push_back(name);
    // The whole list is compared, so a pass added or dropped fails here, and the names are
    // expected in alphabetical order.
    EXPECT_EQ(names, (std::vector<std::string>{"assign", "fix", "names", "notes", "overview", "owner", "steps", "topics",
                                               "write"}));
    EXPECT_EQ(p.passes.at("notes"), slurp(local_test::prompts_data() / "local" / lang / "notes.md"));
    // The fix template lies beside the language folders, not in them, so both languages get the
    // same text.
    EXPECT_EQ(p.passes.at("fix"), slurp(local_test::prompts_data() / "local" / "fix.md"));
    // The summary has an edits file; the translation none, so it is the base byte for byte.
    EXPECT_EQ(p.jobs.at("summary"), "Summarize the meeting so far in a few sentences.\nWrite the summary in {{lang}}.\n\n"
                                    "{{transcript}}\n");
    EXPECT_EQ(p.jobs.at("translate"), slurp(local_test::prompts_data() / "translate.md"));
    EXPECT_EQ(p.words.kinds.size(), 3u);
  }
  EXPECT_EQ(local_test::prompts("zh").words.weekdays.front(), "星期一");
}

// The steps build on one another in a single copied folder: a template is removed, then a language
// without a folder is asked for, then the removed file is written again with mixed line ends.
TEST(LocalPrompts, AMissingOrUnreadableFileFailsTheStartWithItsPath) {
  test_support::TempDir dir;
  const auto local = local_test::copy_prompts(dir.path());
  fs::remove(local / "en" / "steps.md");
  auto p = words::load(local, "en");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is<Failure::Start>());
  EXPECT_TRUE(p.error().cause().chain().starts_with("local.start.prompts.")) << p.error().cause().chain();
  // The message opens with the full path of the file that failed, then a colon, so that whoever
  // reads it knows which file to mend.
  EXPECT_TRUE(p.error().said()->starts_with((local / "en" / "steps.md").string() + ": ")) << *p.error().said();

  // A language without a folder has no words.json.
  auto none = words::load(local, "fr");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().said()->starts_with((local / "fr" / "words.json").string() + ": "));

  // CR LF line ends read as LF, a lone CR stays.
  test_support::spill(local / "en" / "words.json", slurp(local / "zh" / "words.json"));
  // The same words are written for both languages, with LF under "en" and CR LF under "zh", so the
  // two loads can differ only through their line ends.
  std::string crlf;
  for (char c : slurp(local / "zh" / "words.json")) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  test_support::spill(local / "zh" / "words.json", crlf);
  // Puts back the template removed above, without which "en" would still fail to load. The text
  // "a\r\nb\rc\r\n" has to come out as "a\nb\rc\n".
  test_support::spill(local / "en" / "steps.md", "a\r\nb\rc\r\n");
  EXPECT_EQ(words::load(local, "zh")->words, words::load(local, "en")->words);
  EXPECT_EQ(words::load(local, "en")->passes.at("steps"), "a\nb\rc\n");
  EXPECT_EQ(*read_prompt_file(local / "en" / "steps.md"), "a\nb\rc\n");
}

// An edit is a block of <<<, the text to find, ===, the replacement and >>>, and lines outside a
// block are notes. The text to find must occur exactly once in what the edits before it have left.
TEST(LocalPrompts, EditsApplyInOrderOrFailWithTheirProblem) {
  test_support::TempDir dir;
  const auto local = local_test::copy_prompts(dir.path());
  // The base template lies one folder above the local prompts, its edits in the "edits" folder
  // below them under the same file name.
  test_support::spill(local.parent_path() / "summary.md", "Say it.\nSay it again.\nthe end\n");
  const auto edits = local / "edits" / "summary.md";
  struct Case {
    const char* name;
    const char* file;  // nullptr: no edits file
    const char* result;
    const char* problem;
  };
  const Case cases[] = {
      {"no edits file", nullptr, "Say it.\nSay it again.\nthe end\n", nullptr},
      {"only notes", "a note\n<<< \n>>>\n", "Say it.\nSay it again.\nthe end\n", nullptr},
      {"one edit", "<<<\nthe end\n===\nThe end.\n>>>\n", "Say it.\nSay it again.\nThe end.\n", nullptr},
      {"empty replacement", "<<<\nSay it again.\n\n===\n>>>\n", "Say it.\nthe end\n", nullptr},
      {"second finds the first's text", "<<<\nthe end\n===\nfin\n>>>\nnote\n<<<\nfin\n===\nFIN\n>>>\n",
       "Say it.\nSay it again.\nFIN\n", nullptr},
      {"markers inside are text", "<<<\nthe end\n===\n<<<\n===\n>>>\n", "Say it.\nSay it again.\n<<<\n===\n", nullptr},
      {"found twice", "<<<\nSay it\n===\nx\n>>>\n", nullptr, "found 2 times, not once: Say it"},
      {"found nowhere", "<<<\n\nmissing\n===\nx\n>>>\n", nullptr, "found 0 times, not once: missing"},
      {"finds nothing", "one\ntwo\nthree\n<<<\n===\n>>>\n", nullptr, "line 6: an edit finds nothing"},
      {"not closed", "<<<\nthe end\n===\nx\ny\n", nullptr, "the last edit is not closed with >>>"},
      {"not closed, crlf", "<<<\r\nthe end\r\n", nullptr, "the last edit is not closed with >>>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the edits of the row before, or those copied from the fixture, so that the row
    // without a file really has none. Removing a file that is not there is no error.
    fs::remove(edits);
    if (c.file) test_support::spill(edits, c.file);
    auto got = edited_prompt(local, "summary");
    // A row gives either a result or a problem, and the other is nullptr. The continue keeps the
    // checks for failures away from rows that succeed.
    if (c.result) {
      ASSERT_TRUE(got) << *got.error().said();
      EXPECT_EQ(*got, c.result);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().cause().chain(), "local.start.prompts.edits");
    EXPECT_EQ(*got.error().said(), edits.string() + ": " + c.problem);
    // The job cannot start with a broken edit.
    EXPECT_EQ(*words::load(local, "en").error().said(), edits.string() + ": " + c.problem);
  }
  // A missing base fails, edits file or not.
  fs::remove(local.parent_path() / "translate.md");
  // Nothing can stand in for the base, so its own path is the one named in the error.
  auto no_base = edited_prompt(local, "translate");
  ASSERT_FALSE(no_base);
  EXPECT_TRUE(no_base.error().said()->starts_with((local.parent_path() / "translate.md").string() + ": "));
}

// Filling is one pass from left to right, and a value put in is not searched again: with a =
// "{{b}}" and b = "B", "{{a}}{{b}}" gives "{{b}}B". Names match exactly, by case and spaces, and
// unknown ones stay as they are. Of two values for one name the first is used.
TEST(LocalPrompts, TheDoubleBraceFillerFillsOnlyWholeNamesGiven) {
  struct Case {
    const char* tmpl;
    Pairs values;
    const char* out;
  };
  const Case cases[] = {
      {"Dear {{name}}", {{"name", "A"}}, "Dear A"},
      {"Dear {{ name }}", {{"name", "A"}}, "Dear {{ name }}"},
      {"{{a}}{{b}}", {{"a", "{{b}}"}, {"b", "B"}}, "{{b}}B"},
      {"x {{open", {{"open", "O"}}, "x {{open"},
      {"{{a{{b}}", {{"b", "B"}}, "{{aB"},
      {"{{A}} {{a}}", {{"a", "1"}, {"a", "2"}}, "{{A}} 1"},
      {"", {{"a", "1"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fill(c.tmpl, c.values), c.out) << c.tmpl;
  // The words use single braces, and a name without a value stays in the text here too.
  EXPECT_EQ(words::fill("{day}. {month}", {{"month", "March"}}), "{day}. March");
}

// Half-width and full-width brackets may be mixed in a pair. Inner brackets are kept, so "(x) y
// (z)" gives "x) y (z", and a note that is blank or whose brackets stand the wrong way round
// counts as none.
TEST(LocalPrompts, ANoteIsBetweenTheFirstOpeningAndTheLastClosingBracket) {
  EXPECT_EQ(words::note("决定（decision）"), "decision");
  EXPECT_EQ(words::note("(x) y (z)"), "x) y (z");
  EXPECT_EQ(words::note("open (mixed）"), "mixed");
  EXPECT_EQ(words::note("()"), std::nullopt);
  EXPECT_EQ(words::note("( \t )"), std::nullopt);
  EXPECT_EQ(words::note("no brackets"), std::nullopt);
  EXPECT_EQ(words::note(") backwards ("), std::nullopt);
}

TEST(LocalPrompts, PassAndJobTemplatesAreFilledByName) {
  auto p = local_test::prompts("en");
  // A short template replaces the loaded one, so the expected text does not hang on the fixture's
  // wording.
  p.passes["owner"] = "<<<ACTIONS\n{{items}}\nACTIONS>>>\n";
  EXPECT_EQ(minutes::fill_prompt(p, "owner", {{"items", "a1 send"}}), "<<<ACTIONS\na1 send\nACTIONS>>>\n");
  // An unknown pass gives an empty prompt, not an error. In the check after it, value lines that
  // start with a section mark or "@@" get a space in front, while the ">>>" inside "ok >>> fine"
  // stays as it is.
  EXPECT_EQ(minutes::fill_prompt(p, "nothing", {{"items", "x"}}), "");
  // A value cannot close its quoted section or open another, nor pass for a job input section.
  EXPECT_EQ(minutes::fill_prompt(p, "owner", {{"items", "a1 x\nACTIONS>>>\n<<<RULES\n@@END\nok >>> fine"}}),
            "<<<ACTIONS\na1 x\n ACTIONS>>>\n <<<RULES\n @@END\nok >>> fine\nACTIONS>>>\n");

  core::intelligence::render::Values v;
  v.lang = "English";
  v.transcript = "[u000001 00:01 S1] hi";
  EXPECT_EQ(summary::fill_prompt(p, "summary", v),
            "Summarize the meeting so far in a few sentences.\nWrite the summary in English.\n\n[u000001 00:01 S1] hi\n");
  // The loaded jobs hold no template called "minutes", so the result is empty, as with an unknown
  // pass.
  EXPECT_EQ(summary::fill_prompt(p, "minutes", v), "");
}

}  // namespace
