// Library resolution: locating and opening the library with each report,
// a meeting path choosing its library, the version refusal, and
// `setup --library` creating or adopting a library.
#include "library/library.hpp"

#include <gtest/gtest.h>

#include "library/config_read.hpp"
#include "library/meeting_lang.hpp"
#include "library_fixture.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace {

using namespace quorvel::cli;
using namespace library_test;
using quorvel::strings::table::text_by_id;
namespace sentence = quorvel::strings::sentence;

// Gives a reference to the alternative `T` inside the variant. The expectation is not fatal: a
// wrong alternative is first recorded as a failure, then std::get throws and ends the test. Called
// on a temporary, the reference lasts only to the end of the full expression, so a result kept for
// longer has to be copied.
template <class T, class V>
const T& as(const V& v) {
  EXPECT_TRUE(std::holds_alternative<T>(v));
  return std::get<T>(v);
}

TEST(LibraryLocation, OptionElseAppConfigMadeAbsolute) {
  Env env;
  const fs::path lib = env.library();
  fs::create_symlink(lib, env.work() / "link");
  // The relative names below resolve against this folder. Env's destructor goes back to the old
  // working folder before its members, the temporary home among them, are destroyed.
  fs::current_path(env.work());

  // No app config has been written yet, so leaving out the option means that no library is named
  // at all. That is a different outcome from naming one that isn't there.
  EXPECT_TRUE(std::holds_alternative<NoLibraryGiven>(library_path_given(std::nullopt)));
  EXPECT_EQ(as<LibraryFolder>(library_path_given(lib.string())).path, lib);
  // Relative: made absolute against the working folder, the link kept.
  EXPECT_EQ(as<LibraryFolder>(library_path_given(std::string("link"))).path, env.work() / "link");
  // An empty option still counts as given. Its path stays empty: joined to the working folder, it
  // would name a folder that exists and pass as a library.
  EXPECT_EQ(as<LibraryMissing>(library_path_given(std::string(""))).path, fs::path());
  EXPECT_EQ(as<LibraryMissing>(library_path_given(std::string("nope"))).path, env.work() / "nope");
  spill(env.work() / "file", "x");
  EXPECT_EQ(as<LibraryNotAFolder>(library_path_given(std::string("file"))).path, env.work() / "file");

  // From here the app config names the library and the option is left out. An empty remembered
  // name ends like an empty option, as a missing library with an empty path.
  env.remember(lib.string());
  EXPECT_EQ(as<LibraryFolder>(library_path_given(std::nullopt)).path, lib);
  env.remember("");
  EXPECT_EQ(as<LibraryMissing>(library_path_given(std::nullopt)).path, fs::path());
}

TEST(LibraryLocation, BrokenAppConfigPassesThrough) {
  Env env;
  // The text stops where the value should begin. It is 12 characters long, counting the space
  // after the colon, which is the column the parser's message names.
  spill(env.app() / "config.json", "{\"library\": ");
  // Copied rather than bound by reference, since the variant it comes from is gone after this
  // statement.
  const auto broken = as<AppConfigBroken>(library_path_given(std::nullopt));
  EXPECT_EQ(broken.reason, sentence::reason_wrong_format);
  EXPECT_EQ(broken.error.message, "EOF while parsing a value at line 1 column 12");
  EXPECT_TRUE(broken.error.cause);
  // An option given does not need the app config.
  EXPECT_TRUE(std::holds_alternative<LibraryMissing>(library_path_given(std::string("/none"))));

  fs::remove(env.app() / "config.json");
  fs::create_directories(env.app() / "config.json");  // reading it fails, not as a missing file
  EXPECT_EQ(as<AppConfigBroken>(library_path_given(std::nullopt)).reason, sentence::reason_wont_open);
}

TEST(LibraryInUse, EachOutcomeItsReportAndCode) {
  Env env;
  struct Case {
    const char* what;
    LibraryOption option;
    int code;
    std::string error;
  };
  spill(env.root() / "file", "x");
  const std::vector<Case> cases{
      {"missing", std::string(""), 2, "library_missing"},
      {"file", (env.root() / "file").string(), 2, "not_a_directory"},
  };
  for (const auto& c : cases) {
    std::expected<std::optional<fs::path>, Failure> got;
    // The failure is printed inside the captured run, so each case checks the same Failure twice:
    // as a value with its exit code, and as the JSON a user of --json gets.
    auto j = env.run([&] {
                 got = library_in_use(c.option, Lang::en);
                 if (!got) (void)emit(json_mode(), got.error());
               }).json();
    // Fatal, because the lines below call error(), which may only be read when there is no value.
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(code_of(got.error().exit), c.code) << c.what;
    EXPECT_EQ(j["error"], c.error) << c.what;
  }
  auto p = env.run([&] { (void)emit(sentences(), library_in_use(std::string(""), Lang::en).error()); });
  EXPECT_NE(p.err.find(text_by_id(Lang::en, sentence::library_not_found_choose_again)), std::string::npos);

  // Two layers: the outer one says whether the lookup failed, the inner one whether there is a
  // library. With nothing configured, library_in_use succeeds with an empty inner value, while
  // library_or_report below turns the same situation into the failure no_library.
  std::expected<std::optional<fs::path>, Failure> none;
  EXPECT_EQ(env.run([&] { none = library_in_use(std::nullopt, Lang::en); }).out, "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  std::expected<fs::path, Failure> reported;
  const auto report = [&] {
    reported = library_or_report(std::nullopt, Lang::en);
    if (!reported) (void)emit(json_mode(), reported.error());
  };
  auto j = env.run(report).json();
  EXPECT_EQ(reported.error().exit, Exit::failed);
  EXPECT_EQ(j["error"], "no_library");
  EXPECT_EQ(j["fix"], text_by_id(Lang::en, sentence::no_library_yet));

  // Valid JSON, but an array and not an object, so a config that parses can still be reported as
  // broken.
  spill(env.app() / "config.json", "[]");
  j = env.run(report).json();
  EXPECT_EQ(reported.error().exit, Exit::failed);
  EXPECT_EQ(j["error"], "app_config_broken");
}

TEST(OpenLibrary, NotSetUpAndBroken) {
  Env env;
  fs::create_directories(env.root() / "bare");
  std::expected<Config, Failure> got;
  // Only for opens that fail: a successful open emits nothing, so there would be no JSON to parse.
  // The good library further down is therefore opened directly.
  const auto open = [&](const fs::path& library, Lang lang) {
    return env
        .run([&] {
          got = open_library(library, lang);
          if (!got) (void)emit(json_mode(lang), got.error());
        })
        .json();
  };
  auto j = open(env.root() / "bare", Lang::en);
  EXPECT_EQ(got.error().exit, Exit::usage);
  EXPECT_EQ(j["error"], "library_not_set_up");
  EXPECT_EQ(j["which"], (env.root() / "bare").string());

  // An empty settings file exists but holds no value, so this is a broken library and not one that
  // was never set up. The parser stops before reading a character, hence column 0 in the detail.
  const fs::path broken = env.library_with("broken", "");
  j = open(broken, Lang::zh);
  EXPECT_EQ(got.error().exit, Exit::failed);
  EXPECT_EQ(j["error"], "library_broken");
  EXPECT_EQ(j["which"], (broken / ".quorvel" / "config.json").string());
  EXPECT_EQ(j["fix"], text_by_id(Lang::en, sentence::library_settings_unreadable_restore));
  EXPECT_EQ(j["detail"], "EOF while parsing a value at line 1 column 0");

  // The language passed in does not replace the one stored in the library: English is passed and
  // the config still says zh.
  got = open_library(env.library("good", "zh"), Lang::en);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->default_lang, "zh");
}

TEST(OpenLibrary, TheMigratorIsHandedTheLibraryAndThisDeviceAndItsFailureIsOnlyLogged) {
  Env env;
  const fs::path lib = env.library();
  std::vector<fs::path> seen;
  // The device comes as a callable, so its name is there only once the migrator asks for it.
  // Recording the folder in `seen` lets the test check that the migrator ran exactly once, with
  // this library.
  migrate_library(lib, [&](const fs::path& l, const auto& device, const auto&) -> MigrationOutcome {
    seen.push_back(l);
    EXPECT_FALSE(device().name.empty());
    return MigrationFailed{core::io::Error::make(core::io::Kind::other, "x")};  // logged, never reported
  });
  EXPECT_EQ(seen, std::vector<fs::path>{lib});
  EXPECT_TRUE(open_library(lib, Lang::en));
}

TEST(TooNew, RefusedForWritingOnly) {
  Env env;
  // One above the version 2 that a newly created library gets, which is enough to be refused.
  const fs::path newer = env.library_with(
      "newer", R"({"library_version": 3, "default_lang": "en", "intelligence": {"mode": "skill"}})");
  std::optional<Failure> refused;
  auto j = env.run([&] {
              refused = too_new(newer, Lang::en);
              if (refused) (void)emit(json_mode(), *refused);
            }).json();
  EXPECT_TRUE(refused);
  EXPECT_EQ(j["error"], "library_too_new");
  EXPECT_EQ(j["which"], newer.string());
  EXPECT_TRUE(open_library(newer, Lang::en));  // it still reads

  const fs::path current = env.library("current");
  // The same variable is assigned again, so an empty value here proves that the current library is
  // accepted and nothing is left from the refusal above.
  EXPECT_EQ(env.run([&] {
              refused = too_new(current, Lang::en);
              if (refused) (void)emit(json_mode(), *refused);
            }).out,
            "");
  EXPECT_FALSE(refused);
}

TEST(LibraryOfPath, MeetingFolderChoosesItsLibrary) {
  Env env;
  const fs::path lib = env.library();
  env.meeting(lib, "m1", "One", "2024-01-01T10:00:00Z");

  // library_of_path rewrites both of its arguments in place. Started inside the meeting folder,
  // "." becomes the full meeting path and the empty option becomes that folder's parent. The
  // expected paths are canonical, so the comparison also holds when the temporary folder is
  // reached through a link.
  fs::current_path(lib / "m1");
  LibraryOption option;
  std::string meeting = ".";
  library_of_path(option, meeting);
  EXPECT_EQ(meeting, fs::canonical(lib / "m1").string());
  EXPECT_EQ(option, fs::canonical(lib).string());

  // With --library given only the meeting becomes the full path.
  option = "/elsewhere";
  // Set again because the call before replaced it with the full path.
  meeting = ".";
  library_of_path(option, meeting);
  EXPECT_EQ(option, "/elsewhere");
  EXPECT_EQ(meeting, fs::canonical(lib / "m1").string());

  // A folder of the base library keeps its name, even when the working folder
  // has one of the same relative name.
  const fs::path other = env.library("other");
  env.meeting(other, "m1", "Elsewhere", "2024-01-01T10:00:00Z");
  fs::current_path(other);
  option = lib.string();
  meeting = "m1";
  library_of_path(option, meeting);
  EXPECT_EQ(meeting, "m1");
  EXPECT_EQ(option, lib.string());

  // Not a meeting folder: unchanged.
  option.reset();
  meeting = "A title";
  library_of_path(option, meeting);
  EXPECT_EQ(meeting, "A title");
  EXPECT_FALSE(option);
}

// The exact text of a new library's settings, compared byte for byte: key order, two-space indent
// and the final newline all count. Only the language varies, so a changed default has to be
// changed here too.
std::string expected_new_config(std::string_view lang) {
  return "{\n  \"library_version\": 2,\n  \"default_lang\": \"" + std::string(lang) +
         "\",\n  \"intelligence\": {\n    \"mode\": \"skill\"\n  },\n  \"summary_interval_min\": 5,\n"
         "  \"threads\": {\n    \"asr\": 2,\n    \"embed\": 1,\n    \"diarize\": 4\n  }\n}\n";
}

TEST(ChooseLibrary, NewFolderIsCreatedWithItsParents) {
  Env env;
  const fs::path folder = env.root() / "a" / "b" / "lib";
  auto choice = choose_library(folder, std::nullopt, Lang::en);
  ASSERT_TRUE(choice);
  // fs::canonical throws for a path that doesn't exist, so it can be asked only once the choice
  // has created the folder.
  EXPECT_EQ(choice->library, fs::canonical(folder));
  EXPECT_FALSE(choice->existed);
  EXPECT_FALSE(choice->language_changed);
  EXPECT_FALSE(choice->previous);
  EXPECT_EQ(choice->language, Lang::en);  // the system language
  EXPECT_EQ(slurp(folder / ".quorvel" / "config.json"), expected_new_config("en"));
  EXPECT_EQ(parse_app_config(slurp(env.app() / "config.json"))->library, fs::canonical(folder).string());

  auto zh = choose_library(env.root() / "zh", Lang::zh, Lang::en);
  ASSERT_TRUE(zh);
  EXPECT_EQ(zh->language, Lang::zh);
  EXPECT_EQ(slurp(env.root() / "zh" / ".quorvel" / "config.json"), expected_new_config("zh"));
  // The first call stored its folder in the app config, and the second reports that folder as the
  // previous library. The first had none to report.
  EXPECT_EQ(zh->previous, fs::canonical(folder));
}

TEST(ChooseLibrary, ExistingLibraryWithTheSameLanguageIsLeftAlone) {
  Env env;
  // Key order, spacing and the extra key "x" all differ from what a new library gets, so rewriting
  // the file in that form would show in the byte comparison below.
  const std::string text = R"({"default_lang": "zh", "library_version": 2, "intelligence": {"mode": "byok"}, "x": 1})";
  const fs::path lib = env.library_with("lib", text);
  env.meeting(lib, "m1", "One", "2024-01-01T10:00:00Z");
  env.remember(lib.string() + "/");
  auto choice = choose_library(lib, Lang::zh, Lang::en);
  ASSERT_TRUE(choice);
  EXPECT_TRUE(choice->existed);
  EXPECT_FALSE(choice->language_changed);
  EXPECT_FALSE(choice->previous);  // the same path, written with a trailing separator
  EXPECT_EQ(choice->language, Lang::zh);
  EXPECT_EQ(slurp(lib / ".quorvel" / "config.json"), text);
  EXPECT_FALSE(fs::exists(lib / "m1" / "meeting.md"));  // nothing regenerated
}

TEST(ChooseLibrary, AnotherLanguageRewritesOnlyItAndTheNotes) {
  Env env;
  const fs::path lib = env.library_with(
      "lib", R"({"library_version": 2, "default_lang": "en", "intelligence": {"mode": "byok"}, "x": [1]})");
  // The meeting starts without a meeting.md, so finding one after the call shows that the language
  // change wrote the notes.
  env.meeting(lib, "m1", "One", "2024-01-01T10:00:00Z");
  auto choice = choose_library(lib, Lang::zh, Lang::en);
  ASSERT_TRUE(choice);
  EXPECT_TRUE(choice->existed);
  EXPECT_TRUE(choice->language_changed);
  EXPECT_EQ(choice->language, Lang::zh);
  auto stored = Json::parse(slurp(lib / ".quorvel" / "config.json"));
  // Parsing and dumping drops the whitespace, but the comparison still pins key order, the
  // untouched mode and the unknown key "x".
  EXPECT_EQ(stored.dump(),
            R"({"library_version":2,"default_lang":"zh","intelligence":{"mode":"byok"},"x":[1]})");
  EXPECT_TRUE(fs::exists(lib / "m1" / "meeting.md"));

  // Without --lang the library's own language stays in force.
  auto again = choose_library(lib, std::nullopt, Lang::en);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->language_changed);
  // The settings now say zh, and neither the English argument nor the English system language
  // overrides them.
  EXPECT_EQ(again->language, Lang::zh);
}

TEST(ChooseLibrary, Refusals) {
  Env env;
  spill(env.root() / "file", "x");
  auto got = choose_library(env.root() / "file", std::nullopt, Lang::en);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "not_a_directory");
  EXPECT_EQ(got.error().exit, Exit::usage);

  const fs::path newer = env.library_with(
      "newer", R"({"library_version": 7, "default_lang": "en", "intelligence": {"mode": "skill"}})");
  // Asks for a language other than the stored one, so a write that slipped past the version check
  // would replace "en" in the file.
  got = choose_library(newer, Lang::zh, Lang::en);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "library_too_new");
  EXPECT_EQ(got.error().exit, Exit::failed);
  EXPECT_NE(slurp(newer / ".quorvel" / "config.json").find("\"en\""), std::string::npos);

  const fs::path broken = env.library_with("broken", "{");
  got = choose_library(broken, std::nullopt, Lang::en);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "library_broken");
  EXPECT_EQ(got.error().exit, Exit::failed);

  // A complete object followed by a second one: trailing data also makes the app config broken. It
  // is checked before the new folder is made, so the refusal leaves nothing behind. The case comes
  // last because the config stays broken for the rest of the test.
  spill(env.app() / "config.json", "{} {}");
  got = choose_library(env.root() / "fresh", std::nullopt, Lang::en);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "app_config_broken");
  EXPECT_EQ(got.error().exit, Exit::failed);
  EXPECT_FALSE(fs::exists(env.root() / "fresh"));
}

TEST(LangOfLibrary, FromTheParentsConfig) {
  Env env;
  // Stored with spaces and in capitals, and still read as zh.
  const fs::path zh = env.library("zh", " ZH ");
  const fs::path odd = env.library("odd", "fr");
  EXPECT_EQ(lang_of_library(zh / "m"), Lang::zh);
  // With a trailing slash, parent_path() of "zh/m/" is "zh/m" and not "zh", so taking the parent
  // without dropping the slash would look for settings in the wrong folder. The meeting folder
  // itself need not exist.
  EXPECT_EQ(lang_of_library(zh / "m/"), Lang::zh);
  EXPECT_EQ(lang_of_library(odd / "m"), Lang::en);  // the fallback: no app library, system English
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  EXPECT_EQ(lang_of_library(env.root() / "none" / "m"), Lang::zh);  // no config: the system language
}

}  // namespace
