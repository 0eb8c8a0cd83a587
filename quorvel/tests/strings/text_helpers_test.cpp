// Commands as typed, lengths in words, lists, capitals, speaker numbers and
// the recognisers of a manifest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "models/known_names.hpp"
#include "models/manifest.hpp"
#include "strings/cmd.hpp"
#include "strings/duration.hpp"
#include "strings/recognizers.hpp"
#include "strings/words.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace strings = quorvel::strings;
using strings::Lang;

namespace {

TEST(AsTyped, QuotesOnlyWhatAShellWouldChange) {
  struct Case {
    std::string in, out;
  };
  // A single quote cannot stand inside single quotes, so "it's" closes them, adds \' and opens
  // them again, nine characters in all. An empty word becomes '' because otherwise the argument
  // would vanish from the command. Chinese text needs no quotes, but a space within it does.
  const std::vector<Case> cases = {
      {"20240102-0930-standup-ab12", "20240102-0930-standup-ab12"},
      {"周会纪要", "周会纪要"},
      {"/tmp/My Meetings", "'/tmp/My Meetings'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"a$b", "'a$b'"},
      {"x:y", "'x:y'"},
      {"tab\there", "'tab\there'"},
      {"周会 纪要", "'周会 纪要'"},
  };
  for (const auto& c : cases) EXPECT_EQ(strings::as_typed(c.in), c.out) << c.in;
  EXPECT_EQ(strings::as_typed("it's").size(), 9u);
}

TEST(AsTyped, EveryShellSpecialCharacterQuotes) {
  const std::string special = " \t\n\r\\\"'`$&|;<>()[]{}*?!#~^%=,:";
  // Confirms the length of the literal, so a slip in its many escapes cannot quietly drop a
  // character from the test.
  ASSERT_EQ(special.size(), 30u);
  for (char c : special) {
    // The character sits in the middle of the word, so quoting must not depend on its position,
    // even for # and ~, which a shell mostly treats specially at the start.
    const std::string word = std::string("a") + c + "b";
    // Line breaks take the escaped form, which starts with $.
    const std::string_view start = c == '\n' || c == '\r' ? "$'" : "'";
    EXPECT_TRUE(strings::as_typed(word).starts_with(start)) << int(c);
  }
  for (const char* plain : {"a-b", "a_b", "a.b", "a/b", "a+b", "a@b"}) EXPECT_EQ(strings::as_typed(plain), plain);
}

// A control character keeps the command on one line, and a shell still reads back the real text.
TEST(AsTyped, ControlsAreEscapedAndReadBackByAShell) {
  struct Case {
    std::string in, out;
  };
  // A character that needs escaping moves the whole word into the $'…' form, where apostrophes and
  // backslashes need a backslash of their own. A tab becomes \t here, though on its own it stays
  // raw inside plain quotes. The right-to-left override U+202E is escaped too, as it would change
  // how the line looks, and a byte that is not valid UTF-8 is written as \xff.
  const std::vector<Case> cases = {
      {"/tmp/li\nb", "$'/tmp/li\\nb'"},
      {"it's\r", "$'it\\'s\\x0d'"},
      {"tab\tand\x1b[2J", "$'tab\\tand\\x1b[2J'"},
      {"back\\slash\n", "$'back\\\\slash\\n'"},
      {"rlo\xe2\x80\xaetxt", "$'rlo\\u202etxt'"},
      {"raw\xff", "$'raw\\xff'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string typed = strings::as_typed(c.in);
    EXPECT_EQ(typed, c.out);
    EXPECT_EQ(typed.find('\n'), std::string::npos);
    // bash reads the typed form from a script, as it would from a person's paste.
    const fs::path script = fs::temp_directory_path() / ("as-typed-" + std::to_string(::getpid()) + ".sh");
    // The temporary stream closes at the end of this statement, so the script is complete before
    // bash opens it. printf %s adds no line break, which lets the output be compared byte for
    // byte.
    std::ofstream(script) << "printf %s " << typed << "\n";
    // Calls bash by name because $'…' is not understood by every sh.
    std::FILE* shell = ::popen(("/bin/bash " + script.string()).c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::string read_back;
    char buf[256];
    // Appends by length, so bytes that are not text come through unchanged; a read of zero ends
    // the loop.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, shell)) > 0;) read_back.append(buf, n);
    ::pclose(shell);
    fs::remove(script);
    EXPECT_EQ(read_back, c.in);
  }
}

TEST(Duration, EnglishWords) {
  struct Case {
    double s;
    const char* out;
  };
  // The length is rounded to whole seconds before it is split, so 59.5 becomes 60 and reads "1
  // minute". From one hour on, seconds are dropped: 7325 is 2 hours, 2 minutes and 5 seconds and
  // shows the first two parts. Hours are not turned into days, so 90000 is 25 hours. Negative, NaN
  // and infinite lengths all read as zero.
  const std::vector<Case> cases = {
      {0, "0 seconds"},
      {1, "1 second"},
      {59.4, "59 seconds"},
      {59.5, "1 minute"},
      {0.5, "1 second"},
      {61, "1 minute 1 second"},
      {62, "1 minute 2 seconds"},
      {120, "2 minutes"},
      {121, "2 minutes 1 second"},
      {3599, "59 minutes 59 seconds"},
      {3599.5, "1 hour"},
      {3600, "1 hour"},
      {3659, "1 hour"},
      {3660, "1 hour 1 minute"},
      {7200, "2 hours"},
      {7325, "2 hours 2 minutes"},
      {90000, "25 hours"},
      {-5, "0 seconds"},
      {-0.4, "0 seconds"},
      {std::nan(""), "0 seconds"},
      {std::numeric_limits<double>::infinity(), "0 seconds"},
      {-std::numeric_limits<double>::infinity(), "0 seconds"},
  };
  for (const auto& c : cases) EXPECT_EQ(strings::duration(Lang::en, c.s), c.out) << c.s;
}

// Minutes standing alone are 分钟, but beside hours or seconds they are 分: 120 gives "2 分钟" and 125
// gives "2 分 5 秒".
TEST(Duration, ChineseTellsWholeMinutesFromAMinutesPart) {
  struct Case {
    double s;
    const char* out;
  };
  const std::vector<Case> cases = {
      {0, "0 秒"},         {1, "1 秒"},           {45, "45 秒"},          {60, "1 分钟"},
      {120, "2 分钟"},     {61, "1 分 1 秒"},     {125, "2 分 5 秒"},     {3600, "1 小时"},
      {3660, "1 小时 1 分"}, {7325, "2 小时 2 分"}, {std::nan(""), "0 秒"},
  };
  for (const auto& c : cases) EXPECT_EQ(strings::duration(Lang::zh, c.s), c.out) << c.s;
}

TEST(Duration, HugeLengthsStayInHours) {
  // 1e300 is finite but far beyond any 64-bit integer, so a plain conversion would be undefined
  // behaviour. Only the unit is checked, not the digits.
  const std::string shown = strings::duration(Lang::en, 1e300);
  EXPECT_TRUE(shown.ends_with(" hours")) << shown;
}

TEST(Listed, JoinsWithAndInBothLanguages) {
  using V = std::vector<std::string>;
  struct Case {
    Lang lang;
    V items;
    const char* out;
  };
  // English puts a comma before "and" from three items on. Chinese uses 、 between items and 和
  // before the last, and each side of 和 is spaced separately: a Latin neighbour gets a space and a
  // Chinese one does not, as in "张三和 S2" and "S1 和李四".
  const std::vector<Case> cases = {
      {Lang::en, {}, ""},
      {Lang::en, {"a"}, "a"},
      {Lang::en, {"a", "b"}, "a and b"},
      {Lang::en, {"a", "b", "c"}, "a, b, and c"},
      {Lang::en, {"a", "b", "c", "d"}, "a, b, c, and d"},
      {Lang::zh, {}, ""},
      {Lang::zh, {"张三"}, "张三"},
      {Lang::zh, {"张三", "李四"}, "张三和李四"},
      {Lang::zh, {"张三", "李四", "王五"}, "张三、李四和王五"},
      {Lang::zh, {"S1", "S2", "S3"}, "S1、S2 和 S3"},
      {Lang::zh, {"张三", "S2"}, "张三和 S2"},
      {Lang::zh, {"S1", "李四"}, "S1 和李四"},
  };
  for (const auto& c : cases) EXPECT_EQ(strings::listed(c.lang, c.items), c.out) << c.out;
}

TEST(Capitalized, OnlyALeadingAsciiLetter) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A sentence that opens with the command stays lower case, since "Quorvel status" would no
  // longer be what has to be typed. The match is on the whole word, so "quorvelish" is
  // capitalised. "élan" starts with a multi-byte character and is left alone.
  const std::vector<Case> cases = {
      {"the meeting is over.", "The meeting is over."},
      {"quorvel status x needs a name", "quorvel status x needs a name"},
      {"quorvelish words", "Quorvelish words"},
      {"3 meetings", "3 meetings"},
      {"会议结束了", "会议结束了"},
      {"Already", "Already"},
      {"", ""},
      {"élan", "élan"},
  };
  for (const auto& c : cases) EXPECT_EQ(strings::capitalized(c.in), c.out) << c.in;
}

TEST(SpeakerNumberShown, ReadsTheFormsOfTheNotes) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Case, outer spaces and the space before the number do not matter, and leading zeros go, so "
  // SPEAKER 07  " gives S7. 18446744073709551615 is the largest unsigned 64-bit value; one more
  // gives no result instead of wrapping round to 0. The short form "S3" is not accepted as input.
  const std::vector<Case> cases = {
      {"Speaker 3", "S3"},
      {"speaker3", "S3"},
      {"  SPEAKER 07  ", "S7"},
      {"说话人 3", "S3"},
      {"说话人3", "S3"},
      {"Speaker 0", "S0"},
      {"Speaker 18446744073709551615", "S18446744073709551615"},
      {"Speaker 18446744073709551616", std::nullopt},
      {"Speaker", std::nullopt},
      {"Speaker ", std::nullopt},
      {"Speaker 3a", std::nullopt},
      {"Speaker -3", std::nullopt},
      {"S3", std::nullopt},
      {"Alice Chen", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(strings::speaker_number_shown(c.in), c.out) << c.in;
}

TEST(Recognizers, TransducersInManifestOrder) {
  // The kind may be a plain string or an object with "transducer" as its key, and both count. The
  // entry without a kind and the llm are left out. `asr-b` is the default but still comes second,
  // because the order is that of the models array.
  const auto manifest = core::models::manifest::Models::parse(R"({
    "default_recognizer": "asr-b",
    "models": [
      {"name": "asr-a", "version": "1", "kind": "transducer", "files": [], "sources": []},
      {"name": "vad", "version": "1", "files": [], "sources": []},
      {"name": "chat", "version": "1", "kind": "llm", "files": [], "sources": []},
      {"name": "asr-b", "version": "2", "kind": {"transducer": null}, "files": [], "sources": []}
    ]})");
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(strings::recognizer_list(Lang::en, *manifest), "asr-a, asr-b");
  EXPECT_EQ(strings::recognizer_list(Lang::zh, *manifest), "asr-a、asr-b");

  const auto none = core::models::manifest::Models::parse(R"({"models": [{"name": "vad", "version": "1", "files": [], "sources": []}]})");
  ASSERT_TRUE(none);
  EXPECT_EQ(strings::recognizer_list(Lang::en, *none), "");
}

TEST(Recognizers, BuiltInManifest) {
  // The built-in manifest pins one recogniser.
  for (Lang lang : {Lang::en, Lang::zh}) EXPECT_EQ(strings::recognizers(lang), "sherpa-onnx-zipformer-zh-en");
}

// A temporary app-data folder whose config.json names a library.
class CmdFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space in the name makes quoting visible whenever this path has to appear in a command.
    library_ = root_ / "My Library";
    fs::create_directories(library_);
  }

  void app_config(const std::string& text) {
    test_support::spill(tmp_.app() / "config.json", text);
  }
  // The path goes into the JSON unescaped, so it must not contain quotes or backslashes.
  void app_library(const fs::path& lib) { app_config("{\"library\": \"" + lib.string() + "\"}\n"); }

  test_support::TempHome tmp_{"cmd"};
  // Declared after `tmp_` because it is initialised from it.
  const fs::path root_ = tmp_.path();
  fs::path library_;
};

TEST_F(CmdFiles, TheAppConfigsLibraryIsPlain) {
  app_library(library_);
  const fs::path link = root_ / "link";
  fs::create_directory_symlink(library_, link);
  // A symlink, a trailing slash and a detour through ".." all lead to the configured folder, so
  // each must compare equal to a default `Cmd` and leave out --library.
  for (const fs::path& given : {library_, link, fs::path(library_.string() + "/"), root_ / "home" / ".." / "My Library"}) {
    const strings::Cmd cmd = strings::Cmd::of(given);
    EXPECT_EQ(cmd, strings::Cmd{}) << given;
    EXPECT_EQ(cmd.say("status standup"), "quorvel status standup") << given;
  }
  EXPECT_EQ(strings::status_of(library_, "standup"), "quorvel status standup");
  // Without a library the command is plain as well, but the meeting's name is still quoted for the
  // shell.
  EXPECT_EQ(strings::status_of(std::nullopt, "it's"), "quorvel status 'it'\\''s'");
}

TEST_F(CmdFiles, AnyOtherLibraryIsNamedAndQuoted) {
  const fs::path other = root_ / "other";
  fs::create_directories(other);

  app_library(library_);
  EXPECT_EQ(strings::Cmd::of(other).say("status x"), "quorvel --library " + other.string() + " status x");
  EXPECT_EQ(strings::status_of(other, "a b"), "quorvel --library " + other.string() + " status 'a b'");

  // The app config names no library, is missing, or is not valid JSON.
  for (const char* text : {"{}\n", "", "{not json"}) {
    // The empty string stands for a missing file: the config written earlier is removed instead of
    // being replaced by an empty one.
    if (*text)
      app_config(text);
    else
      fs::remove(tmp_.app() / "config.json");
    EXPECT_EQ(strings::Cmd::of(library_).say("status x"), "quorvel --library '" + library_.string() + "' status x")
        << text;
  }
}

TEST_F(CmdFiles, MissingFoldersCompareUnchanged) {
  // This folder is never created, so there is nothing on disk to resolve; the same spelling in the
  // config and the argument must be enough for a match.
  const fs::path gone = root_ / "gone";
  app_library(gone);
  EXPECT_EQ(strings::Cmd::of(gone), strings::Cmd{});
  EXPECT_EQ(strings::Cmd::of(root_ / "gone2").library(), (root_ / "gone2").string());
}

TEST_F(CmdFiles, BrokenBytesShowAsReplacement) {
  app_library(library_);
  const fs::path odd = root_ / "caf\xE9";
  // E9 alone is not valid UTF-8. It shows as U+FFFD, bytes EF BF BD, while the rest of the path
  // stays as it was.
  EXPECT_EQ(strings::Cmd::of(odd).library(), (root_ / "caf\xEF\xBF\xBD").string());
}

}  // namespace
