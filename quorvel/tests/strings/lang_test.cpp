// Choosing the person's language: codes, locale names, a library's setting,
// the locale variables, the system's preferences and the start-up order.
#include "strings/lang.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contract/session/config.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace strings = quorvel::strings;
using strings::Lang;
using Map = std::map<std::string, std::string>;

namespace {

// The three possible outcomes as optionals, so expectation tables can hold "no language" next to a
// real one.
const std::optional<Lang> none;
const std::optional<Lang> zh = Lang::zh;
const std::optional<Lang> en = Lang::en;

// Comparing text instead of optionals makes a failed row print "zh", "en" or "none".
std::string show(std::optional<Lang> l) { return l ? std::string(l->code()) : "none"; }

// A lookup over a fixed table that counts the names asked.
struct Table {
  Map values;
  // Filled before the search in `values`, so a name that finds nothing is recorded too. Tests use
  // this both for the order of questions and to see whether a source was asked at all.
  std::vector<std::string> asked;
  // The returned function holds a pointer to this table, so the table must outlive it and stay
  // where it is while the lookup is in use.
  strings::Lookup lookup() {
    return [this](std::string_view name) -> std::optional<std::string> {
      asked.emplace_back(name);
      auto it = values.find(std::string(name));
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  }
};

// GoogleTest builds a new fixture object for each test, so each test makes its own `TempDir` and
// folder names need to be unique only within one test.
class LangFiles : public ::testing::Test {
 protected:
  // A library folder whose config.json holds `text` (none: no config at all).
  fs::path library(const std::string& name, const std::optional<std::string>& text) {
    const fs::path lib = root_ / name;
    // The folder is made even when `text` is none, which keeps "library without a config" apart
    // from "no such folder". An empty string is a third case: the file exists with nothing in it.
    fs::create_directories(lib / ".quorvel");
    if (text) std::ofstream(lib / ".quorvel" / "config.json", std::ios::binary) << *text;
    return lib;
  }
  // A library with settings the settings reader accepts.
  fs::path valid_library(const std::string& name, std::string_view lang) {
    // The folder has to exist before the settings are written into it, hence the call to `library`
    // with no text first. `lang` is written as given, so a caller can store a value such as
    // "zh-CN" that is not a code.
    const fs::path lib = library(name, std::nullopt);
    EXPECT_TRUE(core::contract::session::Config::for_new_library(lang).write(lib));
    return lib;
  }

  // Must stay declared above `root_`, which is initialised from it; members are initialised in
  // declaration order.
  test_support::TempDir tmp_{"lang"};
  const fs::path root_ = tmp_.path();
};


}  // namespace

TEST(LangValue, ByteCodeAndPacking) {
  EXPECT_EQ(Lang::zh.byte, 0);
  EXPECT_EQ(Lang::en.byte, 1);
  EXPECT_EQ(Lang::zh.code(), "zh");
  EXPECT_EQ(Lang::en.code(), "en");
  // Any byte other than the two known ones still has to yield a code, and English is that code.
  EXPECT_EQ(Lang{9}.code(), "en");
  // 2 lies just past the bytes of the two languages, so "no language" fits in the same small
  // number and `unpack` can turn it back into an empty optional.
  EXPECT_EQ(Lang::pack(std::nullopt), 2);
  EXPECT_EQ(Lang::pack(Lang::zh), 0);
  EXPECT_EQ(Lang::unpack(2), std::nullopt);
  EXPECT_EQ(Lang::unpack(0), Lang::zh);
  EXPECT_EQ(Lang::unpack(1), Lang::en);
}

TEST(LangValue, ExactlyAndFromLocale) {
  // One text, two readings: `exactly` wants the whole text to be a code, while `from_locale` is
  // content with how it begins. So "zh-CN" is none for the first and zh for the second, and
  // "english" counts as en although no separator follows the two letters. Both ignore case and
  // surrounding spaces, including the ideographic and no-break ones.
  struct Case {
    const char* text;
    std::optional<Lang> exactly, locale;
  };
  const Case cases[] = {
      {"zh", zh, zh},
      {"en", en, en},
      {"ZH", zh, zh},
      {" en ", en, en},
      {"\u3000zh\u00a0", zh, zh},
      {"zh-CN", none, zh},
      {"zh_CN.UTF-8", none, zh},
      {"zh-Hans-CN", none, zh},
      {"ZH_tw", none, zh},
      {"en_US", none, en},
      {"english", none, en},
      {"fr_FR", none, none},
      {"c", none, none},
      {"z", none, none},
      {"1", none, none},
      {"", none, none},
      {"   ", none, none},
      {"\xC3\x89N", none, none},  // É is not an ASCII letter
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(Lang::exactly(c.text)), show(c.exactly)) << "exactly " << c.text;
    EXPECT_EQ(show(Lang::from_locale(c.text)), show(c.locale)) << "from_locale " << c.text;
  }
}

TEST_F(LangFiles, LibrarySettingReadFromAnyJson) {
  // `config` is the raw file text. Only a string that is a code after trimming and case folding
  // counts; everything else means "not set" and must not raise an error. The row with version 99
  // shows that this reader does not depend on the rest of the settings being acceptable.
  struct Case {
    const char* what;
    std::optional<std::string> config;
    std::optional<Lang> expected;
  };
  const Case cases[] = {
      {"upper case", R"({"default_lang": "ZH"})", zh},
      {"spaces around", R"({"library_version": 99, "default_lang": " en "})", en},
      {"not a code", R"({"default_lang": "zh-CN"})", none},
      {"a number", R"({"default_lang": 1})", none},
      {"no member", R"({"library_version": 2})", none},
      {"not an object", R"(["zh"])", none},
      {"not JSON", "{default_lang: zh", none},
      {"empty file", "", none},
      {"no file", std::nullopt, none},
  };
  // The counter gives each row its own folder, so the "no file" row can't pick up a config written
  // by an earlier row.
  int n = 0;
  for (const Case& c : cases)
    EXPECT_EQ(show(strings::of_library(library("lib" + std::to_string(n++), c.config))), show(c.expected)) << c.what;
  EXPECT_EQ(strings::of_library(root_ / "no-such-folder"), std::nullopt);
}

TEST(LangSystem, LocaleVariablesThenPreferences) {
  // `prefs_asked` tells apart two ways of reaching the same language: a variable that decided, and
  // preferences that were consulted after all variables were passed over.
  struct Case {
    const char* what;
    Map env, prefs;
    Lang expected;
    bool prefs_asked;
  };
  // The second entry is English on purpose: a reader that took the wrong entry would give en
  // instead of zh.
  const std::string apple_zh = "(\n    \"zh-Hans-CN\",\n    \"en-CN\"\n)\n";
  // A variable is either passed over or final. Empty, C and POSIX values are passed over, so the
  // search goes on. Any other value ends it: fr_FR.UTF-8 gives English without asking the
  // preferences, even though they say Chinese. The preferences follow the same idea: a list
  // starting with fr-FR gives English and its second entry, zh-Hans, is not tried, while an empty
  // list moves on to AppleLocale.
  const std::vector<Case> cases = {
      {"C is skipped, preferences decide", {{"LANG", "C.UTF-8"}}, {{"AppleLanguages", apple_zh}}, Lang::zh, true},
      {"a third language is English at once", {{"LC_ALL", "fr_FR.UTF-8"}}, {{"AppleLanguages", apple_zh}}, Lang::en,
       false},
      {"an empty variable is skipped", {{"LC_ALL", ""}, {"LANG", "zh_CN.UTF-8"}}, {}, Lang::zh, false},
      {"POSIX is skipped", {{"LANG", "POSIX"}}, {{"AppleLocale", "zh_CN"}}, Lang::zh, true},
      {"posix in lower case is skipped", {{"LANG", "posix"}}, {{"AppleLocale", "zh_CN"}}, Lang::zh, true},
      {"C with a modifier is skipped", {{"LANG", "C@euro"}}, {{"AppleLocale", "zh_CN"}}, Lang::zh, true},
      {"a single letter is English", {{"LANG", "z"}}, {{"AppleLocale", "zh_CN"}}, Lang::en, false},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "en_GB"}, {"LANG", "zh_CN.UTF-8"}}, {}, Lang::en, false},
      {"LC_ALL before LC_MESSAGES", {{"LC_ALL", "zh_TW"}, {"LC_MESSAGES", "en_GB"}}, {}, Lang::zh, false},
      {"only the first preferred language counts", {}, {{"AppleLanguages", "(\n  \"fr-FR\",\n  \"zh-Hans\"\n)"}},
       Lang::en, true},
      {"a quoted list", {}, {{"AppleLanguages", apple_zh}}, Lang::zh, true},
      {"an unquoted one-line list", {}, {{"AppleLanguages", "(zh-Hant-TW, en)"}}, Lang::zh, true},
      {"an empty list falls to the locale", {}, {{"AppleLanguages", "(\n)\n"}, {"AppleLocale", "zh_CN\n"}}, Lang::zh,
       true},
      {"an empty list and an English locale", {}, {{"AppleLanguages", "()"}, {"AppleLocale", "en_US"}}, Lang::en,
       true},
      {"an empty list and no locale", {}, {{"AppleLanguages", "()"}}, Lang::en, true},
      {"a locale of another language", {}, {{"AppleLocale", "fr_FR"}}, Lang::en, true},
      {"nothing anywhere", {}, {}, Lang::en, true},
  };
  for (const Case& c : cases) {
    // New tables for each row, as `asked` grows with every lookup and would otherwise carry over.
    Table env{c.env, {}}, prefs{c.prefs, {}};
    EXPECT_EQ(strings::system_with(env.lookup(), prefs.lookup()), c.expected) << c.what;
    EXPECT_EQ(!prefs.asked.empty(), c.prefs_asked) << c.what;
  }
}

TEST(LangSystem, AsksVariablesAndPreferencesInOrder) {
  // With both tables empty nothing can end the search early, so the complete order of questions
  // shows up in `asked`.
  Table env{{}, {}}, prefs{{}, {}};
  EXPECT_EQ(strings::system_with(env.lookup(), prefs.lookup()), Lang::en);
  EXPECT_EQ(env.asked, (std::vector<std::string>{"LC_ALL", "LC_MESSAGES", "LANG"}));
  EXPECT_EQ(prefs.asked, (std::vector<std::string>{"AppleLanguages", "AppleLocale"}));
}

// The start-up order: the command's library, the app config's library, then
// the system.
TEST_F(LangFiles, StartUpOrder) {
  const fs::path lib_zh = valid_library("zh-lib", "zh");
  const fs::path lib_en = valid_library("en-lib", "en");
  const fs::path no_config = library("empty", std::nullopt);
  // Refused by the settings reader, though it names a language.
  const fs::path refused = library("refused", R"({"default_lang": "zh"})");
  // The settings reader accepts this config, yet its language is no code. That makes it "not set",
  // unlike a config that is refused outright.
  const fs::path not_a_code = valid_library("odd", "zh-CN");

  struct Case {
    const char* what;
    std::optional<fs::path> given, app;
    Map env;
    Lang expected;
  };
  // Each library ends in one of three ways. A code decides. No config, no folder or a value that
  // is no code moves on to the next source. A refused config skips the remaining library and goes
  // to the system: with `refused` given, the app library's en is passed over and LANG gives zh.
  // With `refused` as the app library, LANG gives en, so the zh inside the refused file is not
  // used either.
  const std::vector<Case> cases = {
      {"the given library wins", lib_zh, lib_en, {{"LANG", "en_US"}}, Lang::zh},
      {"the app library when none is given", std::nullopt, lib_zh, {{"LANG", "en_US"}}, Lang::zh},
      {"a given library without config falls to the app library", no_config, lib_en, {{"LANG", "zh_CN"}}, Lang::en},
      {"a refused config goes straight to the system", refused, lib_en, {{"LANG", "zh_CN"}}, Lang::zh},
      {"a refused app library goes to the system", std::nullopt, refused, {{"LANG", "en_US"}}, Lang::en},
      {"a setting that is not a code is not set", not_a_code, lib_en, {{"LANG", "zh_CN"}}, Lang::en},
      {"no library at all", std::nullopt, std::nullopt, {{"LC_ALL", "zh_CN.UTF-8"}}, Lang::zh},
      {"missing folders fall to the system", root_ / "gone", root_ / "gone2", {{"LANG", "zh_CN"}}, Lang::zh},
      {"nothing decides: English", no_config, std::nullopt, {}, Lang::en},
  };
  for (const Case& c : cases) {
    Table env{c.env, {}}, prefs{{}, {}};
    EXPECT_EQ(strings::for_command(c.given, c.app, env.lookup(), prefs.lookup()), c.expected) << c.what;
  }

  // With no setting and no variables, the system's preferences decide.
  Table env{{}, {}}, prefs{{{"AppleLanguages", "(\"zh-Hans\")"}}, {}};
  EXPECT_EQ(strings::for_command(no_config, std::nullopt, env.lookup(), prefs.lookup()), Lang::zh);
}

TEST_F(LangFiles, FallbackAndStartUpReadTheAppConfig) {
  test_support::Env guard;
  const fs::path app_data = root_ / "app";
  fs::create_directories(app_data);
  guard.set("QUORVEL_APP_DATA", app_data.string());
  guard.set("HOME", (root_ / "home").string());
  // A decisive LC_ALL keeps the result independent of the machine's own preferences, since those
  // are asked only when no variable decides.
  guard.set("LC_ALL", "zh_CN.UTF-8");
  guard.unset("LC_MESSAGES");
  guard.unset("LANG");

  // No app config: the system's language.
  EXPECT_EQ(strings::fallback(), Lang::zh);
  EXPECT_EQ(strings::for_command(std::nullopt), Lang::zh);

  // An app config without a library.
  std::ofstream(app_data / "config.json") << "{}\n";
  EXPECT_EQ(strings::fallback(), Lang::zh);

  // An app config naming an English library.
  const fs::path lib = valid_library("lib", "en");
  // Opening the stream replaces the earlier content, and the temporary closes at the end of the
  // statement, so the file is complete before the next call reads it.
  std::ofstream(app_data / "config.json") << "{\"library\": \"" << lib.string() << "\"}\n";
  // LC_ALL still says Chinese, so en can only come from the library. The answer changes within one
  // process, which means the app config is read again on each call.
  EXPECT_EQ(strings::fallback(), Lang::en);
  EXPECT_EQ(strings::for_command(std::nullopt), Lang::en);
  EXPECT_EQ(strings::for_command(valid_library("given", "zh")), Lang::zh);
}

TEST(LangEnv, SetValidUtf8Only) {
  test_support::Env guard;
  guard.set("QUORVEL_LANG_TEST", "zh_CN.UTF-8");
  EXPECT_EQ(strings::process_env("QUORVEL_LANG_TEST"), "zh_CN.UTF-8");
  // The byte FF occurs nowhere in UTF-8, so the whole value is dropped, not just the bad byte.
  guard.set("QUORVEL_LANG_TEST", "zh\xFF");
  EXPECT_EQ(strings::process_env("QUORVEL_LANG_TEST"), std::nullopt);
  guard.set("QUORVEL_LANG_TEST", "");  // empty is unset, as for the locale's own variables
  EXPECT_EQ(strings::process_env("QUORVEL_LANG_TEST"), std::nullopt);
  guard.unset("QUORVEL_LANG_TEST");
  EXPECT_EQ(strings::process_env("QUORVEL_LANG_TEST"), std::nullopt);
}

// The preferences tool, stood in for by small scripts.
class LangPreferences : public LangFiles {
 protected:
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = root_ / name;
    // The stream is a temporary and closes here, before the script is run; Linux refuses to
    // execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
};

TEST_F(LangPreferences, AnswersStandardOutputOfASuccessfulRun) {
  // The shell's printf repeats its format for each argument, so the bars show both the number of
  // arguments and where each one ends. The echo goes to standard error and must not turn up in the
  // answer.
  const auto args = script("args", "printf '%s|' \"$@\"; echo ignored >&2\n");
  EXPECT_EQ(strings::global_default_with(args, "AppleLanguages"), "read|-g|AppleLanguages|");

  const auto list = script("list", "printf '(\\n    \"zh-Hans-CN\",\\n    en\\n)\\n'\n");
  const auto answer = strings::global_default_with(list, "AppleLanguages");
  // Stops the test here on failure, because the lambda below hands this answer on as a found
  // preference.
  ASSERT_TRUE(answer);
  Table env{{}, {}};
  EXPECT_EQ(strings::system_with(env.lookup(), [&](std::string_view) { return answer; }), Lang::zh);

  // Octal 377 is the byte FF. Here it is replaced by U+FFFD and the rest is kept, whereas
  // `process_env` drops such a value altogether. The final newline stays in the answer too.
  const auto broken = script("broken", "printf 'zh\\377\\n'\n");
  EXPECT_EQ(strings::global_default_with(broken, "AppleLocale"), "zh\xEF\xBF\xBD\n");

  // A chatty standard error does not block the run.
  const auto noisy = script("noisy", "head -c 300000 /dev/zero >&2; printf en_US\n");
  // 300000 bytes are more than a pipe normally holds, so if standard error were a pipe nobody
  // read, the script would stall before it printed en_US.
  EXPECT_EQ(strings::global_default_with(noisy, "AppleLocale"), "en_US");
}

// A tool that hangs or floods its output is cut off: no answer, and no wait past the deadline.
TEST_F(LangPreferences, NoAnswerFromAToolThatHangsOrFloods) {
  // A short deadline and a small output bound, so that both can be reached quickly by the scripts
  // below.
  const core::platform::child::Limits limits{std::chrono::milliseconds(300), 1024};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(strings::global_default_with(script("hangs", "sleep 30\n"), "AppleLocale", limits), std::nullopt);
  EXPECT_EQ(strings::global_default_with(script("floods", "yes zh_CN\n"), "AppleLocale", limits), std::nullopt);
  // 15 seconds is far above the 300 ms deadline, which leaves room for a slow machine, but still
  // below the 30 seconds the script would sleep if it were not cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));  // of the hang's 30
  // This script ends by itself, so only its length counts against it: 2000 bytes against a bound
  // of 1024. The answer is none, not the first 1024 bytes.
  EXPECT_EQ(strings::global_default_with(script("long", "head -c 2000 /dev/zero | tr '\\0' e\n"), "AppleLocale", limits),
            std::nullopt);
  EXPECT_EQ(strings::global_default_with(script("fits", "printf zh_CN\n"), "AppleLocale", limits), "zh_CN");
}

TEST_F(LangPreferences, NoAnswerWhenTheToolFailsOrIsMissing) {
  // The output is a usable locale, so the exit status alone must be enough to discard it.
  EXPECT_EQ(strings::global_default_with(script("fails", "echo zh_CN; exit 1\n"), "AppleLocale"), std::nullopt);
  // `$$` is the shell's own process id, so the script ends by a signal and not with an exit
  // status.
  EXPECT_EQ(strings::global_default_with(script("killed", "kill -9 $$\n"), "AppleLocale"), std::nullopt);
  EXPECT_EQ(strings::global_default_with(root_ / "no-such-tool", "AppleLocale"), std::nullopt);
  // Where the real tool exists its answer depends on the person's settings, so a fixed expectation
  // is possible only where it is absent.
  if (!fs::exists("/usr/bin/defaults")) {
    EXPECT_EQ(strings::global_default("AppleLanguages"), std::nullopt);
  }
}
