// `uninstall --confirm` while a real recorder records into the remembered
// library: refused, with nothing removed and the recording going on; once the
// recorder has finished, the same command goes ahead.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "../recorder/recorder_fixture.hpp"
#include "json/strict.hpp"
#include "socket/protocol.hpp"
#include "support/files.hpp"
#include "../support/program.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using recorder_test::Recorder;
using recorder_test::wait_for;

struct Ran {
  int code = -1;
  Json out;
};

Ran uninstall(const Recorder& r, const fs::path& trash) {
  const fs::path out = r.root() / "uninstall.out";
  fs::remove(out);
  const pid_t pid = r.spawn("", {"--json", "uninstall", "--confirm"}, {"QUORVEL_TRASH_DIR=" + trash.string()}, out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string text = test_support::slurp(out);
  Ran ran;
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.out = Json::parse(text.substr(0, text.find('\n')), nullptr, false);
  return ran;
}

TEST(UninstallWhileRecording, RefusedWhileTheRecorderRunsAndDoneOnceItEnded) {
  Recorder r;
  const fs::path trash = r.root() / "trash";
  test_support::spill(r.app() / "config.json", Json{{"library", (r.root() / "lib").string()}}.dump());
  r.start(r.replay(30));
  ASSERT_TRUE(r.claimed()) << r.output() << r.log_text();

  const Ran refused = uninstall(r, trash);
  EXPECT_EQ(refused.code, 3) << refused.out.dump();
  EXPECT_EQ(refused.out.value("error", ""), "still_running") << refused.out.dump();
  EXPECT_NE(refused.out.value("fix", "").find("record"), std::string::npos) << refused.out.dump();
  // Nothing went: the app data is in place, the Trash untouched, the recorder still at work.
  EXPECT_TRUE(fs::exists(r.app() / "config.json"));
  EXPECT_FALSE(fs::exists(trash));
  EXPECT_EQ(::kill(r.pid(), 0), 0);
  EXPECT_EQ(r.state()->detail, core::contract::session::Detail::capturing);

  EXPECT_EQ(r.ask(quorvel::socket::Request::stop()), quorvel::socket::Reply::done());
  ASSERT_EQ(r.wait_exit(), 0) << r.output();
  ASSERT_TRUE(wait_for([&] {
    auto s = r.state();
    return s && s->state == core::contract::session::RunState::done;
  }));

  const Ran done = uninstall(r, trash);
  EXPECT_EQ(done.code, 0) << done.out.dump();
  EXPECT_EQ(done.out.value("removed", false), true) << done.out.dump();
  EXPECT_FALSE(fs::exists(r.app() / "config.json"));
  EXPECT_TRUE(fs::exists(trash));
  // The library stays where it is.
  EXPECT_TRUE(fs::exists(r.meeting() / ".quorvel" / "meta.json"));
}

// A recorder records into a library other than the remembered one: it is
// still this computer's, and its recording lives in the app data.
TEST(UninstallWhileRecording, RefusedWhileARecorderOfAnotherLibraryRuns) {
  Recorder r;
  const fs::path trash = r.root() / "trash";
  const fs::path other = r.root() / "other-lib";
  fs::create_directories(other);
  test_support::spill(r.app() / "config.json", Json{{"library", other.string()}}.dump());
  r.start(r.replay(30));
  ASSERT_TRUE(r.claimed()) << r.output() << r.log_text();

  const Ran refused = uninstall(r, trash);
  EXPECT_EQ(refused.code, 3) << refused.out.dump();
  EXPECT_EQ(refused.out.value("error", ""), "still_running") << refused.out.dump();
  EXPECT_TRUE(fs::exists(r.app() / "config.json"));
  EXPECT_FALSE(fs::exists(trash));
  EXPECT_EQ(::kill(r.pid(), 0), 0);

  EXPECT_EQ(r.ask(quorvel::socket::Request::stop()), quorvel::socket::Reply::done());
  ASSERT_EQ(r.wait_exit(), 0) << r.output();
}

}  // namespace

// On a computer the program never wrote to, uninstall finds nothing, and
// neither run leaves an app-data folder behind.
TEST(UninstallOnACleanMachine, NothingToRemoveAndNoFolderMade) {
  program_test::Scratch scratch;
  const fs::path trash = scratch.root() / "trash";
  ASSERT_FALSE(fs::exists(scratch.app()));
  for (const bool confirm : {false, true}) {
    std::vector<std::string> args{"--json", "uninstall"};
    if (confirm) args.push_back("--confirm");
    const auto r = scratch.run(args, {"QUORVEL_TRASH_DIR=" + trash.string()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const Json o = Json::parse(r.out, nullptr, false);
    EXPECT_EQ(o.value("items", Json::array()), Json::array()) << r.out;
    EXPECT_FALSE(o.contains("would_remove")) << r.out;
    EXPECT_FALSE(o.contains("removed")) << r.out;
    EXPECT_FALSE(fs::exists(scratch.app())) << (confirm ? "after --confirm" : "after the dry run");
    EXPECT_FALSE(fs::exists(trash)) << r.out;
  }
  const auto said = scratch.run({"uninstall"});
  EXPECT_NE(said.out.find("There's nothing of Quorvel's left to remove on this computer."), std::string::npos)
      << said.out;
  EXPECT_FALSE(fs::exists(scratch.app()));
}
