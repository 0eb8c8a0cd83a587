// What the next reader ends of a run whose program has gone: a process that
// works in the run's own folder, and none that works in a folder a store
// names but its run could not have had.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "contract/layout.hpp"
#include "intelligence/harness/folder.hpp"
#include "platform.hpp"
#include "platform/child.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace harness_left_run_test {

namespace h = core::intelligence::harness;
namespace fs = std::filesystem;
namespace child = core::platform::child;
using core::contract::session::Kind;
using test_support::spill;

TEST(LeftRun, TheNextReaderEndsWhatWorksInTheRunsOwnFolderAndNothingElse) {
  test_support::TempDir dir("left-run");
  const fs::path lib = dir.path() / "lib";
  const fs::path data = core::contract::layout::session_data(lib / "m1");
  spill(lib / ".quorvel" / "config.json", "{\"library_version\": 2}");
  spill(data / "meta.json", "{}");
  const std::string run_name = "guard-" + h::host_token() + "-" + std::to_string(test_support::dead_pid());
  const fs::path run_folder = data / ("run-" + run_name.substr(6));
  const fs::path other_lib = dir.path() / "other";
  struct Case {
    const char* what;
    fs::path named;    // the folder run.json names
    fs::path works_in;  // where the process works
    bool ended;
  };
  const Case cases[] = {
      {"its run folder", run_folder, run_folder / "tmp", true},
      {"the root", "/", dir.path() / "elsewhere", false},
      {"another folder of the meeting", data / "log", data / "log", false},
      {"a run folder of that name outside the library",
       core::contract::layout::session_data(other_lib / "m1") / run_folder.filename(),
       core::contract::layout::session_data(other_lib / "m1") / run_folder.filename(), false},
      {"a path that climbs", lib / "m1" / ".." / "m1" / data.filename() / run_folder.filename(), run_folder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.works_in);
    auto g = h::Guarded::take(lib / "m1", Kind::minutes, "en", h::guard_store(lib));
    ASSERT_TRUE(g);
    const fs::path left = lib / ".quorvel" / run_name;
    fs::rename(h::guard_store(lib), left);
    spill(left / "run.json", nlohmann::json{{"mark", "left-run-test"}, {"folder", c.named.string()}}.dump());
    // Its own session and nothing of the run's environment, as a process that left the run would have.
    auto kid = child::start({.program = "/bin/sleep", .args = {"300"}, .group = child::Group::session,
                             .env = std::vector<std::string>{}, .dir = c.works_in});
    ASSERT_TRUE(kid);
    (void)h::recover(lib);
    int status = 0;
    const bool ended = ::waitpid(*kid, &status, WNOHANG) == *kid;
    EXPECT_EQ(ended, c.ended);
    if (!ended) {
      ::kill(*kid, SIGKILL);
      (void)child::reap(*kid);
    }
    fs::remove_all(left);
  }
}

}  // namespace harness_left_run_test
