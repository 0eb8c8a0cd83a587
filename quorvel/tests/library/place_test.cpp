// `_place` and `uninstall` against the program as `cmake --install` lays it out
// under a DESTDIR of the test's own: the link, the skill copies per agent tool
// folder, and removing exactly what was placed.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/program.hpp"
#include "json/strict.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/library.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using test_support::slurp;
using test_support::spill;

// One install for the whole file: the program and its skill under <dest>/usr/lib/quorvel.
const fs::path& installed() {
  // Static, and declared before `program`, because the path built below points into this folder
  // and every test in the file uses it.
  static test_support::TempDir dest{"install"};
  // The lambda runs on the first call alone; later calls get the stored path without installing
  // again.
  static const fs::path program = [] {
    // The test program is <build>/quorvel/quorvel_test.
    const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    // DESTDIR is put in front of the prefix, so /usr becomes <dest>/usr and nothing is written to
    // the real /usr. The quotes keep paths with spaces in one piece.
    const std::string command = "DESTDIR='" + dest.path().string() + "' '" QUORVEL_CMAKE "' --install '" +
                                build.string() + "' --prefix /usr >/dev/null";
    // EXPECT and not ASSERT, since ASSERT returns without a value and this lambda has to return a
    // path. SetUp() is what stops a test when the install didn't work.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return dest.path() / "usr" / "lib" / "quorvel" / "Helpers" / "quorvel";
  }();
  return program;
}

// Gives each test its own home, tools folder and trash, while the installed program is shared. A
// test makes the agent tools it wants with tool(), then drives the program through run() or
// place().
class Place : public ::testing::Test {
 protected:
  // Has to stay the first member: `tools` and `trash` are built from its root, and members are
  // initialised in the order they are declared.
  program_test::Scratch scratch;
  fs::path tools = scratch.root() / "tools";
  fs::path trash = scratch.root() / "trash";
  // Two steps up from Helpers/quorvel is usr/lib/quorvel, and the skill lies under Resources from
  // there.
  fs::path skill = installed().parent_path().parent_path() / "Resources" / "skill" / "quorvel";
  test_support::Env env;

  void SetUp() override {
    // A failed ASSERT in SetUp() keeps the test body from running, so a broken install shows here
    // and not as a puzzling failure later.
    ASSERT_TRUE(fs::is_regular_file(installed()));
    ASSERT_TRUE(fs::is_regular_file(skill / "SKILL.md"));
    fs::create_directories(tools);
    env.set("QUORVEL_BIN", installed().string());
  }

  // Stands in for an agent tool with a script that prints a version. It needs the execute
  // permission set below to be runnable, and it must be made before the run that should find it.
  void tool(const std::string& name) {
    spill(tools / name, "#!/bin/sh\necho 9.9.9\n");
    fs::permissions(tools / name, fs::perms::owner_all);
  }

  // The agent folders and the trash are pointed at the scratch folders, and PATH is cut to the
  // system's, so tools elsewhere on a developer's own PATH play no part.
  program_test::Outcome run(const std::vector<std::string>& args) {
    return scratch.run(args, {"QUORVEL_TEST_AGENT_DIRS=" + tools.string(), "PATH=/usr/bin:/bin",
                              "QUORVEL_TRASH_DIR=" + trash.string()});
  }

  // Parses the whole of stdout, so `_place` has to print one JSON value and nothing around it.
  Json place() {
    const auto r = run({"_place"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return Json::parse(r.out);
  }

  fs::path home(const fs::path& rel) const { return scratch.home() / rel; }
};

// Three tools but two folders: codex and agent share one, so `agents` has three entries where
// `placed` has two.
TEST_F(Place, PlacesTheLinkAndOneSkillCopyPerToolFolder) {
  tool("claude");
  tool("codex");
  tool("agent");  // cursor shares .agents/skills with codex
  const Json first = place();
  EXPECT_EQ(first["program"], installed().string());
  EXPECT_EQ(first["link"]["state"], "created");
  EXPECT_EQ(fs::read_symlink(home(".local/bin/quorvel")), installed());
  EXPECT_EQ(first["skill"], skill.string());
  // Arrays compare in order, so this also fixes .agents before .claude.
  EXPECT_EQ(first["placed"], Json::array({home(".agents/skills/quorvel").string(), home(".claude/skills/quorvel").string()}));
  EXPECT_EQ(first["agents"].size(), 3u);
  EXPECT_EQ(first["zeroclaw"], false);
  EXPECT_EQ(slurp(home(".claude/skills/quorvel/SKILL.md")), slurp(skill / "SKILL.md"));

  // Again: the link is kept and the copies are made afresh.
  spill(home(".claude/skills/quorvel/stale.txt"), "old");
  // The stray file was put inside our own copy; that it's gone afterwards shows the folder is
  // replaced and not written over file by file.
  const Json second = place();
  EXPECT_EQ(second["link"]["state"], "kept");
  EXPECT_EQ(second["placed"], first["placed"]);
  EXPECT_FALSE(fs::exists(home(".claude/skills/quorvel/stale.txt")));
}

// Takes the link through two states in turn: a link to somewhere else is changed, and a plain file
// in its place is left alone.
TEST_F(Place, TheLinkIsRepointedKeptOrLeftAsItFinds) {
  fs::create_directories(home(".local/bin"));
  // The target doesn't exist, so the link dangles; it must still be seen as a link and repointed.
  fs::create_symlink("/nowhere/old/quorvel", home(".local/bin/quorvel"));
  EXPECT_EQ(place()["link"]["state"], "repointed");
  EXPECT_EQ(fs::read_symlink(home(".local/bin/quorvel")), installed());
  // Removes the link itself, not what it points to. Without this, writing the user's file could go
  // through the link into the installed program the other tests share.
  fs::remove(home(".local/bin/quorvel"));
  spill(home(".local/bin/quorvel"), "a file of the user's");
  const Json o = place();
  EXPECT_EQ(o["link"]["state"], "not_a_link");
  EXPECT_EQ(slurp(home(".local/bin/quorvel")), "a file of the user's");
  // No tool was made in this test, so both lists are empty while the link is still reported.
  EXPECT_EQ(o["placed"], Json::array());
  EXPECT_EQ(o["agents"], Json::array());
}

// The claude tool makes .claude/skills a folder to place into, so the empty `placed` comes from
// the skill already there and not from a missing tool.
TEST_F(Place, AFolderOfTheSameNameThatIsNotOursIsLeft) {
  tool("claude");
  spill(home(".claude/skills/quorvel/SKILL.md"), "someone else's skill");
  const Json o = place();
  EXPECT_EQ(o["placed"], Json::array());
  EXPECT_EQ(slurp(home(".claude/skills/quorvel/SKILL.md")), "someone else's skill");
}

// Calls scratch.run() directly to pass an empty HOME, and compares the output to the byte, with
// its newline.
TEST_F(Place, NoHomeIsAnError) {
  const auto r = scratch.run({"_place"}, {"HOME="});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\"error\":\"no_home\"}\n");
}

// Goes through the uninstall three times: as sentences, as a JSON plan and with --confirm. The
// first two must leave everything in place, or the last would have less to remove.
TEST_F(Place, UninstallRemovesExactlyWhatWasPlacedAndTheDataIntoTheTrash) {
  tool("claude");
  tool("codex");
  place();
  // Not ours: another program's link and skill folder.
  spill(home(".hermes/skills/quorvel/SKILL.md"), "someone else's");
  // Lies beside the app folder and not in it, so it can be seen to survive when the app data goes.
  const fs::path lib = scratch.root() / "lib";
  test_support::make_library(lib);
  spill(scratch.app() / "config.json", Json{{"library", lib.string()}}.dump());
  // One session folder with one file in it is what the "1 meeting" and the `sessions` count of 1
  // below come from.
  spill(scratch.app() / "audio" / "20240501-a" / "mic.wav", std::string(100, 'x'));

  const auto dry = run({"uninstall"});
  ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("This would remove the following from this computer:"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("The Quorvel skill in " + home(".agents/skills").string() + " and " +
                         home(".claude/skills").string()),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("the recordings of 1 meeting on this computer"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("Your meeting library stays in"), std::string::npos);
  EXPECT_TRUE(fs::exists(home(".claude/skills/quorvel")));

  const auto json = run({"--json", "uninstall"});
  const Json plan = Json::parse(json.out);
  std::vector<std::string> whats;
  for (const auto& i : plan["items"]) whats.push_back(i["what"]);
  // Two tools with separate folders give two skill items, then the app data and the command. The
  // .hermes folder isn't listed, since it isn't ours.
  EXPECT_EQ(whats, (std::vector<std::string>{"skill", "skill", "app_data", "command"}));
  EXPECT_EQ(plan["recordings"]["sessions"], 1);
  EXPECT_EQ(plan["would_remove"], true);

  const auto done = run({"--json", "uninstall", "--confirm"});
  ASSERT_EQ(done.code, 0) << done.out << done.err;
  const Json o = Json::parse(done.out);
  EXPECT_EQ(o["removed"], true);
  EXPECT_FALSE(o.contains("failed"));
  EXPECT_FALSE(fs::exists(home(".claude/skills/quorvel")));
  EXPECT_FALSE(fs::exists(home(".agents/skills/quorvel")));
  // symlink_status looks at the link itself. A plain exists() follows it, and would take a
  // leftover link with a missing target for a removed one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home(".local/bin/quorvel"))));
  EXPECT_EQ(slurp(home(".hermes/skills/quorvel/SKILL.md")), "someone else's");
  // The command's own end line may start a new machine log; the data went to the Trash.
  EXPECT_FALSE(fs::exists(scratch.app() / "audio"));
  EXPECT_FALSE(fs::exists(scratch.app() / "config.json"));
  // The recording is moved with its folders and not deleted, so it can still be found under the
  // trash.
  EXPECT_TRUE(fs::exists(trash / "app" / "audio" / "20240501-a" / "mic.wav"));
  EXPECT_TRUE(fs::exists(lib / ".quorvel" / "config.json"));
  // The installed program has to outlive the uninstall; the other tests in this file run the same
  // copy.
  EXPECT_TRUE(fs::exists(installed()));
}

}  // namespace
