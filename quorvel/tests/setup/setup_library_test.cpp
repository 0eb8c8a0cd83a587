// `setup --library` run as a person would: a new library, an adopted one, a
// file in the way, the terms, and later commands finding the library.
#include <gtest/gtest.h>

#include <functional>

#include "../support/models.hpp"
#include "../support/program.hpp"
#include "json/strict.hpp"

namespace {

using program_test::Scratch;
using program_test::slurp;
namespace fs = std::filesystem;

// Runs `setup --library` in a Scratch and checks the exit code, the sentences or JSON it prints,
// and what is on disk afterwards. Runs that share a Scratch see what earlier ones saved, which is
// why a second setup can leave out --accept-terms. The refusal tests put something in the way
// first, such as a file, a newer library or a broken app config, and then check that setup names
// that cause. json_of reads both printed output and config files; text that does not parse is
// recorded as a failure and comes back as an empty value.
core::json::Json json_of(const std::string& out) {
  auto v = core::json::parse(out);
  EXPECT_TRUE(v.has_value()) << out;
  return v ? *v : core::json::Json();
}

TEST(SetupLibrary, NeedsTheTermsFirst) {
  Scratch s;
  const auto lib = s.root() / "Meetings";
  const auto r = s.run({"setup", "--library", lib.string()});
  // Missing terms have their own exit code, 4. Below, 2 stands for a wrong path or option and 1
  // for a library or app config that can't be used.
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("--accept-terms"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/terms/"), std::string::npos) << r.err;
  // A refusal must come before the folder is made, so nothing may be left at that path.
  EXPECT_FALSE(fs::exists(lib));
}

TEST(SetupLibrary, CreatesALibraryThatLaterCommandsFind) {
  Scratch s;
  const auto lib = s.root() / "new" / "Meetings";
  const auto r = s.run({"--json", "setup", "--library", lib.string(), "--accept-terms"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto out = json_of(r.out);
  // canonical throws when the path does not exist, so this relies on the folder having been made.
  // It also keeps a link in the scratch path from causing a mismatch.
  EXPECT_EQ(out["library"], fs::canonical(lib).string());
  EXPECT_EQ(out["lang"], "en");
  EXPECT_TRUE(out.contains("terms_accepted"));
  // No library was the default before this run, so there is none to report as replaced.
  EXPECT_FALSE(out.contains("replaced"));

  const auto config = json_of(slurp(lib / ".quorvel" / "config.json"));
  EXPECT_EQ(config["library_version"], 2);
  EXPECT_EQ(config["default_lang"], "en");
  EXPECT_EQ(config["intelligence"]["mode"], "skill");
  // The library's config holds its own settings, while the app config holds which library is the
  // default.
  const auto app = json_of(slurp(s.app() / "config.json"));
  EXPECT_EQ(app["library"], fs::canonical(lib).string());

  // Sentences without --json; adopting the same library names no previous one.
  const auto again = s.run({"setup", "--library", lib.string()});
  // The agreement saved by the first run is enough here.
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("This library already exists and is now the default: " + fs::canonical(lib).string()),
            std::string::npos)
      << again.out;
  EXPECT_EQ(again.out.find("no longer the default"), std::string::npos) << again.out;
}

// The next step names the model download only while the library's models are
// not there and verified.
TEST(SetupLibrary, NamesTheModelDownloadOnlyWhileItIsDue) {
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "installed" : "none");
    // A new Scratch for each pass, so the models installed in one can't show up in the other.
    Scratch s;
    if (installed) {
      ASSERT_TRUE(program_test::install_models(s.app()));
    }
    const auto r = s.run({"setup", "--library", (s.root() / "Meetings").string(), "--accept-terms"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Both sides are booleans: without models the hint must be found (true == true), with them it
    // must be absent (false == false).
    EXPECT_EQ(r.out.find("quorvel models get") != std::string::npos, !installed) << r.out;
  }
}

TEST(SetupLibrary, ChineseLibrarySpeaksChineseAndReplacesTheOldDefault) {
  Scratch s;
  const auto first = s.root() / "first";
  const auto second = s.root() / "second";
  ASSERT_EQ(s.run({"setup", "--library", first.string(), "--accept-terms"}).code, 0);
  const auto r = s.run({"setup", "--library", second.string(), "--lang", "zh"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("会议库已建立"), std::string::npos) << r.out;
  // The first library has just stopped being the default, so the output must name it.
  EXPECT_NE(r.out.find(fs::canonical(first).string()), std::string::npos) << r.out;
  EXPECT_EQ(json_of(slurp(second / ".quorvel" / "config.json"))["default_lang"], "zh");
}

TEST(SetupLibrary, RefusesAFileAndAWrongLanguage) {
  Scratch s;
  const auto file = s.root() / "notes.txt";
  std::ofstream(file) << "x";
  const auto r = s.run({"--json", "setup", "--library", file.string(), "--accept-terms"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(json_of(r.out)["error"], "not_a_directory");

  const auto lang = s.run({"--json", "setup", "--library", (s.root() / "x").string(), "--lang", "fr"});
  EXPECT_EQ(lang.code, 2);
  EXPECT_EQ(json_of(lang.out)["error"], "bad_lang");
  EXPECT_EQ(json_of(lang.out)["which"], "fr");
}

TEST(SetupLibrary, ANewerLibraryIsRefused) {
  Scratch s;
  const auto lib = s.root() / "newer";
  fs::create_directories(lib / ".quorvel");
  // A new library is written with version 2, so 3 is the smallest version that counts as newer.
  std::ofstream(lib / ".quorvel" / "config.json")
      << R"({"library_version": 3, "default_lang": "en", "intelligence": {"mode": "skill"}})" << "\n";
  const auto r = s.run({"--json", "setup", "--library", lib.string(), "--accept-terms"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(json_of(r.out)["error"], "library_too_new");
}

}  // namespace

namespace {

// An app config that cannot be read is named as such, never taken as "terms not agreed".
TEST(SetupLibrary, ABrokenAppConfigIsReportedAsBroken) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // The empty file is no JSON, and the duplicate key must be refused although many parsers would
  // just keep one value. The next two parse but have the wrong shape, and the folder can't be read
  // as a file.
  const std::vector<Case> cases = {
      {"empty", [](const fs::path& p) { std::ofstream(p) << ""; }},
      {"duplicate key", [](const fs::path& p) { std::ofstream(p) << R"({"library": "a", "library": "b"})"; }},
      {"wrong type", [](const fs::path& p) { std::ofstream(p) << R"({"terms_accepted": 5})"; }},
      {"array", [](const fs::path& p) { std::ofstream(p) << "[]"; }},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    // An ofstream makes no parent folders, so the app folder has to exist before `make` runs.
    fs::create_directories(s.app());
    c.make(s.app() / "config.json");
    const auto lib = s.root() / "Meetings";
    // --accept-terms is left out on purpose: with a readable config that lacks the agreement this
    // would exit with 4, so the broken config has to be noticed first.
    const auto r = s.run({"--json", "setup", "--library", lib.string()});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(json_of(r.out)["error"], "app_config_broken");
    EXPECT_FALSE(fs::exists(lib));
  }
}

TEST(SetupLibrary, AVersionBeyondSixtyFourBitsIsTooNew) {
  Scratch s;
  const auto lib = s.root() / "newer";
  fs::create_directories(lib / ".quorvel");
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold. Cut to 64 bits
  // it would become 0 and pass for an old version.
  const std::string settings =
      R"({"library_version": 18446744073709551616, "default_lang": "en", "intelligence": {"mode": "skill"}})";
  std::ofstream(lib / ".quorvel" / "config.json") << settings;
  const auto r = s.run({"--json", "setup", "--library", lib.string(), "--lang", "zh", "--accept-terms"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(json_of(r.out)["error"], "library_too_new");
  // Adopting the library with --lang zh could have changed default_lang, so the file is compared
  // byte for byte.
  EXPECT_EQ(slurp(lib / ".quorvel" / "config.json"), settings);

  // A new folder inside it is refused as that library, not as a failed write.
  const auto sub = s.run({"--json", "setup", "--library", (lib / "sub").string(), "--accept-terms"});
  EXPECT_EQ(sub.code, 1);
  EXPECT_EQ(json_of(sub.out)["error"], "library_too_new");
  // The answer names the library around the new folder, not the folder that was asked for.
  EXPECT_EQ(json_of(sub.out)["which"], lib.string());
  EXPECT_FALSE(fs::exists(lib / "sub"));
  EXPECT_EQ(fs::directory_iterator(lib / ".quorvel")->path().filename(), "config.json");
}

TEST(SetupLibrary, ALinkToNothingIsNotAFolder) {
  Scratch s;
  const auto link = s.root() / "D";
  // fs::exists follows links and says false for this one, so a bare existence check would take the
  // path as free.
  fs::create_symlink(s.root() / "missing", link);
  const auto r = s.run({"--json", "setup", "--library", link.string(), "--accept-terms"});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_EQ(json_of(r.out)["error"], "not_a_directory");
  EXPECT_FALSE(fs::exists(s.root() / "missing"));
}

}  // namespace

namespace {

// A path with a line break cannot fake a line of output, and the hint still names the real folder.
TEST(SetupLibrary, ALineBreakInAPathStaysOnItsLine) {
  Scratch s;
  const auto lib = s.root() / "li\nb";
  const auto r = s.run({"setup", "--library", lib.string(), "--accept-terms"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(lib / ".quorvel"));
  // The line break is printed as the four characters \x0a, so the name reads li\x0ab, while the
  // folder on disk keeps the real line break.
  EXPECT_NE(r.out.find("li\\x0ab"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("li\nb"), std::string::npos) << r.out;

  const auto folder = s.root() / "plain\nfolder";
  fs::create_directories(folder);
  const auto hint = s.run({"--library", folder.string(), "setup", "--lang", "en"});
  EXPECT_EQ(hint.code, 2);
  EXPECT_EQ(hint.err.find("plain\nfolder"), std::string::npos) << hint.err;
  // Inside $'...' a shell such as bash turns \n back into a line break, so the pasted command
  // reaches the real folder although the hint stays on one line.
  EXPECT_NE(hint.err.find("quorvel setup --library $'" + s.root().string() + "/plain\\nfolder'"), std::string::npos)
      << hint.err;
}

}  // namespace
