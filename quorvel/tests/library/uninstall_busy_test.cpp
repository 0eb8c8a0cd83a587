// `uninstall --confirm` while a real recorder records into the remembered
// library: refused, with nothing removed and the recording going on; once the
// recorder has finished, the same command goes ahead.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "../recorder/recorder_fixture.hpp"
#include "json/strict.hpp"
#include "socket/protocol.hpp"
#include "support/files.hpp"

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

}  // namespace
