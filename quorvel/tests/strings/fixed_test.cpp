/*
 * Checks the fixed sentences twice over: first the table built into the program, looked up by
 * language and sentence, then the generator that writes such tables. The generator tests share a
 * fixture that gives each test a directory of its own, writes a data file there, runs the tool
 * through the shell and hands back its exit status and error output. What the tool wrote is then
 * read from the same directory, so a test has to call run before it reads an output file.
 */
#include "strings/sentence.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

using quorvel::strings::Lang;
using quorvel::strings::table::Sentence;
using quorvel::strings::table::text_by_id;
namespace sentence = quorvel::strings::sentence;

TEST(FixedSentences, SeparatorsAndLanguageNames) {
  struct Case {
    Sentence sentence;
    std::string_view en, zh;
  } const cases[] = {
      {sentence::list_separator, ", ", "、"},          {sentence::list_and, "and", "和"},
      {sentence::clause_separator, "; ", "；"},        {sentence::comma, ", ", "，"},
      {sentence::language_name, "English", "中文"},    {sentence::language_chinese, "Chinese", "中文"},
      {sentence::language_english, "English", "英文"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_by_id(Lang::en, c.sentence), c.en) << c.sentence.number();
    EXPECT_EQ(text_by_id(Lang::zh, c.sentence), c.zh) << c.sentence.number();
  }
}

TEST(FixedSentences, AnyByteButZeroIsEnglish) {
  // Lang can be built from a bare byte, so values with no named language reach the lookup. 2 and
  // 255 stand for the low and high ends of that range.
  EXPECT_EQ(text_by_id(Lang{2}, sentence::list_and), "and");
  EXPECT_EQ(text_by_id(Lang{255}, sentence::list_and), "and");
}

TEST(FixedSentences, BarsAndHostAreTheSentencesOwn) {
  EXPECT_EQ(text_by_id(Lang::en, sentence::term_bar_or_line_break), "A term contains | or a line break.");
  EXPECT_EQ(text_by_id(Lang::en, sentence::name_forbidden_characters), R"(Names can't contain / \ : * ? " < > |.)");
  const auto send = text_by_id(Lang::en, sentence::feedback_would_send);
  EXPECT_TRUE(send.starts_with("This would send the following to ")) << send;
  EXPECT_TRUE(send.ends_with(":")) << send;
  // Settings are written as @NAME@ in the data, so an @ left in the text would mean one was not
  // filled in. The host itself depends on the build, and only the words around it are compared.
  EXPECT_EQ(send.find('@'), std::string_view::npos) << send;
}

TEST(FixedSentences, EverySentenceHasItsOwnPlaceAndBothTextsWithoutLineBreaks) {
  std::set<unsigned> places;
  for (const Sentence s : sentence::all) {
    // Three checks work together: each number is below count, none repeats, and there are count of
    // them at the end. So the numbers are exactly 0 to count - 1, without a gap.
    EXPECT_LT(s.number(), sentence::count);
    EXPECT_TRUE(places.insert(s.number()).second) << s.number();
    for (const auto lang : {Lang::en, Lang::zh}) {
      const auto text = text_by_id(lang, s);
      EXPECT_FALSE(text.empty()) << s.number();
      EXPECT_EQ(text.find_first_of("\n\t"), std::string_view::npos) << s.number();
    }
  }
  EXPECT_EQ(places.size(), sentence::count);
}

// The generator run on small data files of its own: what it refuses stops the build.
class FixedGenerator : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time out of each other's directories.
    dir_ = fs::temp_directory_path() / ("quorvel-fixed-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the generator on sentences.txt; the exit status and its standard error.
  std::pair<int, std::string> run(const std::string& data) {
    // The stream is a temporary, closed at the end of this statement, so the data is on disk
    // before the generator starts. Binary mode keeps the line breaks as given.
    std::ofstream(dir_ / "sentences.txt", std::ios::binary) << data;
    // Only dir_ exists at this point: the generator has to create out itself. The single quotes
    // keep paths with spaces whole, and -B stops Python from leaving bytecode beside the tool.
    const std::string cmd =
        fmt::format("'{}' -B '{}' '{}' '{}' '{}' --setting=HOST=example.org 2>'{}'", QUORVEL_PYTHON, QUORVEL_FIXED_TOOL,
                    (dir_ / "sentences.txt").string(), (dir_ / "out" / "sentence.hpp").string(),
                    (dir_ / "out" / "fixed_texts.cpp").string(), (dir_ / "err.txt").string());
    const int status = std::system(cmd.c_str());
    // -1 stands for a generator that did not exit normally, so it cannot be taken for success.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read("err.txt")};
  }

  std::string read(const fs::path& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(FixedGenerator, NamesEachSentenceInFileOrderAndCountsThem) {
  const auto [code, err] =
      run("# comment\n"
          "first_one\n  en \"One.\"\n  zh \"一。\"\n"
          "\n"
          "second_2\n  zh \"二 @HOST@\"\n  en \"Two @HOST@\"\n");
  ASSERT_EQ(code, 0) << err;
  const std::string header = read("out/sentence.hpp");
  EXPECT_NE(header.find("inline constexpr std::uint16_t count = 2;"), std::string::npos) << header;
  EXPECT_NE(header.find("inline constexpr Sentence first_one = table::SentenceNames::number(0);"), std::string::npos);
  EXPECT_NE(header.find("inline constexpr Sentence second_2 = table::SentenceNames::number(1);"), std::string::npos);
  const std::string source = read("out/fixed_texts.cpp");
  // The English texts in file order, the setting filled in, each sentence's place its bytes among them.
  EXPECT_NE(source.find("    \"One.\"\n    \"Two example.org\"\n"), std::string::npos) << source;
  // "One." fills bytes 0 to 3, so the second text begins at 4. "Two example.org" is 4 + 11 = 15
  // bytes long, counted after the setting is filled in. Its zh line comes first in the data, which
  // must not matter.
  EXPECT_NE(source.find("{4, 15},  // second_2"), std::string::npos) << source;
}

TEST_F(FixedGenerator, RefusesBrokenDataFiles) {
  struct Case {
    const char* what;
    std::string data;
    std::string complaint;
  };
  // A valid pair of texts without a name. Each case adds just one mistake to it, so the complaint
  // can only be about that mistake.
  const std::string one = "  en \"One.\"\n  zh \"一。\"\n";
  const std::vector<Case> cases = {
      {"a name given twice", "same\n" + one + "other\n" + one + "same\n" + one, "given twice (first at line 1)"},
      {"a text before any name", one, "before the first sentence name"},
      {"a number for a name", "12\n" + one, "snake_case"},
      {"a name not in snake_case", "NotSnake\n" + one, "snake_case"},
      {"a name the header uses", "count\n" + one, "taken by the generated header"},
      {"a missing language", "half\n  en \"One.\"\n", "has no zh text"},
      {"two texts of one language", "twice\n" + one + "  en \"Again.\"\n", "two en texts"},
      {"an unknown setting", "host\n  en \"@NOPE@\"\n  zh \"@NOPE@\"\n", "not a build setting"},
  };
  for (const Case& c : cases) {
    const auto [code, err] = run(c.data);
    EXPECT_NE(code, 0) << c.what;
    // A failing status alone could have another cause, so the message must name the mistake as
    // well.
    EXPECT_NE(err.find(c.complaint), std::string::npos) << c.what << ": " << err;
    EXPECT_NE(err.find("sentences.txt:"), std::string::npos) << c.what << " names the file and line: " << err;
  }
}

}  // namespace
