// Finding agent tools: the search folders, the login shell's PATH, versions,
// and where a tool was installed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "intelligence/agents/find.hpp"
#include "intelligence/agents/search.hpp"
#include "support/stand_in.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace a = core::intelligence::agents;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Covers the way from the environment to a list of usable agent tools. Search folders are put
// together from PATH, the login shell and the npm and pnpm settings, and a tool is then located in
// them, run for its version and compared with the oldest one its row accepts. The tests build this
// world in temporary folders with small scripts as shells and tools, so the expected lists are
// exact. The order of folders matters throughout, since an earlier folder wins.
TEST(AgentSearch, FoldersInOrderOnceEachAbsoluteOnly) {
  test_support::Env env;
  env.set("HOME", "/h");
  env.set("PATH", "/usr/bin:rel/bin:/bin:/usr/bin");
  env.set("QUORVEL_TEST_AGENT_DIRS", "/opt/a:/bin");
  // From PATH the relative entry and the second /usr/bin are dropped. The extra list then adds
  // /opt/a alone, as /bin is already there, and the folders under HOME come last.
  EXPECT_EQ(a::search_folders(), "/usr/bin:/bin:/opt/a:/h/.local/bin:/h/.npm-global/bin:/h/Library/pnpm");
  env.set("QUORVEL_TEST_AGENT_DIRS", "");
  EXPECT_EQ(a::search_folders(), "/usr/bin:/bin:/h/.local/bin:/h/.npm-global/bin:/h/Library/pnpm");
}

TEST(AgentSearch, TheLoginShellListWithNpmAndPnpmFolders) {
  test_support::TempDir dir("search");
  const fs::path home = dir / "home";
  fs::create_directories(home);
  // The prefix line has spaces, quotes, a tilde and a Windows line end, and must still be read as
  // the npm folder under HOME.
  std::ofstream(home / ".npmrc") << "registry=x\n  prefix  =  \"~/npm\"\r\n";
  const auto shell = test_support::stand_in(dir / "bin", "sh", "echo 'Welcome!'\nPATH=/from/shell:/usr/bin\n"
                                                              "eval \"$4\"");
  test_support::Env env;
  // While this variable is set, as in the test above, the shell's list and the fixed folders such
  // as /opt/homebrew/bin are left out, so it has to be unset here.
  env.unset("QUORVEL_TEST_AGENT_DIRS");
  env.set("HOME", home.string());
  env.set("SHELL", shell.string());
  env.set("PATH", "/usr/bin");
  env.set("NPM_CONFIG_PREFIX", "/npmp");
  env.set("PNPM_HOME", "/pn");
  // The process's own PATH comes first, then the shell's, whose /usr/bin is a repeat and is
  // dropped. Both npm prefixes count, the variable's before the one in .npmrc.
  EXPECT_EQ(a::search_folders(), "/usr/bin:/from/shell:/opt/homebrew/bin:/usr/local/bin:/npmp/bin:" +
                                     (home / "npm/bin").string() + ":/pn:" + (home / ".local/bin").string() + ":" +
                                     (home / ".npm-global/bin").string() + ":" + (home / "Library/pnpm").string());
  env.set("PNPM_HOME", "/pn:x");
  EXPECT_EQ(a::search_folders(), "");
}

TEST(AgentSearch, AShellThatNeverAnswersIsKilledAtItsLimit) {
  test_support::TempDir dir("search");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a::login_shell_path(test_support::stand_in(dir.path(), "sh", "exec sleep 60"), 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // of its 60
  // This shell answers in time, but its output lacks the marker, so it is treated like no answer.
  EXPECT_EQ(a::login_shell_path(test_support::stand_in(dir.path(), "sh2", "echo no marker"), 5s), std::nullopt);
}

TEST(AgentFind, VersionsAndTheirOrder) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // A version needs a dot, so 42, 7 and the 86 of "x86" are passed over. A leading "v", a suffix
  // such as "-beta" and a trailing dot are left off.
  for (const auto& c : std::vector<Case>{{"claude 2.1.3 (Claude Code)", "2.1.3"},
                                         {"v0.100.0", "0.100.0"},
                                         {"1.4.0-beta", "1.4.0"},
                                         {"build 42 rev 7", std::nullopt},
                                         {"x86 tool 3.2.", "3.2"}})
    EXPECT_EQ(a::parse_version(c.text), c.want) << c.text;
  // Parts are compared as numbers and a missing part counts as zero: 1.2 equals 1.2.0, 99 is below
  // 100, and 10 is above 9. A part that is no number, as in "1.x", ranks below 1.
  EXPECT_FALSE(a::older("1.2", "1.2.0"));
  EXPECT_TRUE(a::older("0.99.9", "0.100.0"));
  EXPECT_FALSE(a::older("2.10", "2.9"));
  EXPECT_TRUE(a::older("1.x", "1.1"));
}

TEST(AgentFind, LocatesTheFirstExecutableAndReadsItsVersion) {
  test_support::TempDir dir("find");
  const fs::path one = dir / "one", two = dir / "two";
  test_support::stand_in(two, "agent", "echo 9.9.9");
  test_support::stand_in(two, "cursor-agent", "echo 1.0.0");
  test_support::stand_in(one, "cursor-agent", "echo 2.0.0");
  // The doubled colon leaves an empty entry in the list, which must be skipped.
  a::Search s{(one.string() + "::" + two.string()), dir.path(), std::nullopt, "macos"};
  // An earlier folder wins for any name; within a folder the row's order decides.
  EXPECT_EQ(a::locate(*a::row("cursor"), s), one / "cursor-agent");
  a::Search only_two{two.string(), dir.path(), std::nullopt, "macos"};
  EXPECT_EQ(a::locate(*a::row("cursor"), only_two), two / "agent");

  // Not executable, or a folder: skipped.
  std::ofstream(one / "claude") << "#!/bin/sh\necho 3.0.0\n";
  fs::create_directories(two / "claude");
  EXPECT_EQ(a::find(*a::row("claude"), s), std::nullopt);

  test_support::stand_in(two, "codex", "echo 'codex-cli 0.99.1'");
  auto seen = a::find(*a::row("codex"), s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->version, "0.99.1");
  // An old tool is still reported, with a flag, so a caller can tell it from a missing one.
  EXPECT_TRUE(seen->too_old);
  // The version is readable, but the failing exit status makes the tool count as absent.
  test_support::stand_in(two, "qwen", "echo 0.30.0; exit 1");
  EXPECT_EQ(a::find(*a::row("qwen"), s), std::nullopt);  // absent, not too old
  test_support::stand_in(two, "hermes", "echo hermes 0.1");
  EXPECT_FALSE(a::find(*a::row("hermes"), s)->too_old);

  const auto found = a::detect(s);
  std::vector<std::string> ids;
  for (const auto& f : found) ids.push_back(f.id);
  // The old codex is in the list, while claude, which cannot be run, and qwen, which fails, are
  // left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"codex", "cursor", "hermes"}));
}

TEST(AgentFind, PresentToolsAndTheChatOnlyOne) {
  test_support::TempDir dir("find");
  // The script fails when run, yet it is listed below: being present asks for less than find,
  // which would drop it.
  test_support::stand_in(dir / "bin", "kimi", "exit 1");
  // This program lies in an application bundle under the root and not in a search folder, so it is
  // found by its fixed place.
  test_support::stand_in(dir / "root/Applications/WorkBuddy.app/Contents/Resources/app.asar.unpacked/cli/bin",
                         "codebuddy", "exit 0");
  a::Search s{(dir / "bin").string(), dir / "root", std::nullopt, "macos"};
  const auto found = a::present(s);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, "kimi");
  EXPECT_EQ(found[1].first, "workbuddy");
}

TEST(AgentFind, PlacesOfInstallation) {
  test_support::TempDir dir("find");
  const fs::path home = dir / "home";
  const fs::path real = dir / "lib/node_modules/tool/bin/tool";
  fs::create_directories(real.parent_path());
  std::ofstream(real) << "x";
  fs::create_directories(home / ".local/bin");
  // The link sits in the user's folder but leads into node_modules. Its target decides, so
  // "linked" counts as an npm install while the plain file "own" beside it is user_local.
  fs::create_symlink(real, home / ".local/bin/linked");
  std::ofstream(home / ".local/bin/own") << "x";
  EXPECT_EQ(a::place_of("/opt/homebrew/bin/tool", home), "homebrew");
  // No such file was created: the path alone is enough to tell the place.
  EXPECT_EQ(a::place_of(home / ".nvm/versions/node/bin/tool", home), "npm_global");
  EXPECT_EQ(a::place_of(home / ".local/bin/own", home), "user_local");
  EXPECT_EQ(a::place_of(home / ".local/bin/linked", home), "npm_global");
  EXPECT_EQ(a::place_of("/usr/bin/tool", home), "other");
  EXPECT_EQ(a::place_of("/usr/bin/tool", std::nullopt), "other");
}

TEST(AgentFind, CandidateNamesWithExtensions) {
  // The extensions are trimmed, lowercased and kept in order, the blank one is skipped, and the
  // bare name comes last.
  EXPECT_EQ(a::names("/d", "tool", std::string(" .EXE; ;.cmd")),
            (std::vector<fs::path>{"/d/tool.exe", "/d/tool.cmd", "/d/tool"}));
  // A name that already has an extension is taken as it stands, even though the list does not
  // contain that extension.
  EXPECT_EQ(a::names("/d", "tool.bat", std::string(".exe")), (std::vector<fs::path>{"/d/tool.bat"}));
}
