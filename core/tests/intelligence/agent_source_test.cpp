// The agent answer source: one run folder for a task's asks, the repair
// through rejected.md, the budget of a summary, and one run-log event per ask.
#include <gtest/gtest.h>

#include "contract/layout.hpp"
#include "intelligence/task/agent.hpp"
#include "meeting_fixture.hpp"
#include "support/stand_in.hpp"
#include "support/children.hpp"
#include "support/fixed_clock.hpp"

namespace agent_source_test {

namespace t = core::intelligence::task;
namespace h = core::intelligence::harness;
namespace a = core::intelligence::agents;
namespace fs = std::filesystem;
using core::contract::session::Kind;
using namespace std::chrono_literals;
using test_support::slurp;
using test_support::spill;

namespace {

// Drives an agent source against a real session folder, with shell scripts in the place of the
// agent tools. An ask prepares a run folder inside the session's data, starts the tool there,
// takes the answer from the file it wrote and logs the run. A second ask on the same source
// repairs the first, which is why state such as the folder belongs to the source and not to the
// ask. The failure tests use a marker file to show whether the tool was started, and the cause
// chain to show how far the ask came.
class AgentSourceTest : public ::testing::Test {
 protected:
  t::AgentSource source(std::string_view row, std::string_view body, Kind kind = Kind::minutes,
                        a::Choice choice = {}) {
    h::Settings s;
    s.row = a::row(row);
    // The counter gives each tool its own file name, so a second source in a test would not
    // overwrite the first one's script.
    s.program = test_support::stand_in(m.dir / "bin", "tool-" + std::to_string(made++), body);
    s.choice = std::move(choice);
    return t::AgentSource(s, "2.1.3", *m.session, kind, "en", clock);
  }
  fs::path data() const { return core::contract::layout::session_data(m.session->dir()); }

  test_support::MeetingFixture m;
  test_support::FixedClock clock{"2024-05-01T11:00:00Z"};
  int made = 0;
};

// A fixed rejection to hand to a repair; its text ends up under "# Why" in rejected.md.
core::intelligence::submit::Rejection problem() {
  core::intelligence::submit::Rejection r;
  r.pointer = "/minutes";
  r.detail = "is not an object";
  return r;
}

}  // namespace

TEST_F(AgentSourceTest, AFirstAskAndItsRepairShareOneFolder) {
  // The tool answers from rejected.md when it is there, so the repair is seen to reach it.
  auto src = source("claude",
                    "if [ -f rejected.md ]; then echo '{\"fixed\":true}' > answer.json; else echo '{\"first\":1}' > "
                    "answer.json; fi; echo '{\"type\":\"result\",\"result\":\"x\",\"usage\":{\"input_tokens\":3,"
                    "\"output_tokens\":5}}'");
  auto first = src.ask("THE TASK", std::nullopt);
  ASSERT_TRUE(first) << first.error().cause().chain();
  // The answer comes from answer.json, not from the "x" in the result record the tool prints; that
  // record supplies the token counts for the log.
  EXPECT_EQ(*first, "{\"first\":1}\n");
  ASSERT_TRUE(src.run_folder());
  const fs::path folder = *src.run_folder();
  // The data path is made canonical before comparing, as the temporary folder may be reached
  // through a link.
  EXPECT_EQ(folder.parent_path(), fs::canonical(data()));
  EXPECT_EQ(slurp(folder / "task.md"), "THE TASK");
  // A marker that survives if the repair reuses the folder, and would be lost if the folder were
  // made afresh.
  spill(folder / "kept", "x");

  // The task text of a repair is not written: task.md keeps the first one, as checked below.
  auto second = src.ask("ignored", t::Repair{*first, problem()});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "{\"fixed\":true}\n");
  EXPECT_TRUE(fs::exists(folder / "kept"));
  EXPECT_EQ(slurp(folder / "task.md"), "THE TASK");
  EXPECT_TRUE(slurp(folder / "rejected.md").starts_with("# The answer that was rejected\n\n{\"first\":1}\n\n# Why\n"));

  const std::string log = m.run_log();
  EXPECT_NE(log.find("agent_run"), std::string::npos) << log;
  EXPECT_NE(log.find("task=minutes"), std::string::npos) << log;
  EXPECT_NE(log.find("agent=claude"), std::string::npos) << log;
  EXPECT_NE(log.find("version=2.1.3"), std::string::npos) << log;
  EXPECT_NE(log.find("input_tokens=3"), std::string::npos) << log;
  // One line break per event, so two asks made two events.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  EXPECT_NE(log.rfind("repair=yes"), std::string::npos) << log;
  // First and last match are the same place, so the field occurs once: a first ask is logged
  // without it rather than with a "no".
  EXPECT_EQ(log.find("repair="), log.rfind("repair="));
}

TEST_F(AgentSourceTest, ASpentBudgetStartsNothingAndRestoresNothing) {
  spill(data() / "summaries.jsonl", "{}\n");
  auto src = source("claude", "touch " + (m.dir / "started").string());
  // Zero time is left, so the ask must fail before the tool could create its marker.
  src.within(0s);
  auto got = src.ask("T", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "agent_timed_out");
  EXPECT_FALSE(fs::exists(m.dir / "started"));
}

TEST_F(AgentSourceTest, TheBudgetShortensTheRunAndNamesItsWholeLength) {
  auto src = source("claude", "exec sleep 60", Kind::summary);
  // The tool would sleep for 60 seconds; an end within 30 shows that the budget of 2 stopped it.
  src.within(2s);
  const auto start = std::chrono::steady_clock::now();
  auto got = src.ask("T", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "agent_timed_out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // of its 60
  EXPECT_EQ(got.error().cause().chain(), "agent.timed_out");
}

TEST_F(AgentSourceTest, ARefusedRunIsLoggedAsBadConfigWithoutTokens) {
  // This row does not accept the choice it is given, so the run is refused; the script itself
  // would have exited with success.
  auto src = source("kiro", "exit 0", Kind::minutes, {"m1", std::nullopt});
  auto got = src.ask("T", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "bad_config");
  const std::string log = m.run_log();
  EXPECT_NE(log.find("error=bad_config"), std::string::npos) << log;
  EXPECT_NE(log.find("cause=agent.refused"), std::string::npos) << log;
  // No part of the log may mention tokens, which covers the input and the output count together.
  EXPECT_EQ(log.find("tokens"), std::string::npos) << log;
}

TEST_F(AgentSourceTest, ALibraryTooNewForThisBuildFailsAtTheFolder) {
  // The version in the library's config is one this build does not accept, and the check comes
  // while the run folder is being prepared, so no folder is left on the source.
  spill(m.library / ".quorvel" / "config.json", R"({"library_version": 3, "default_lang": "en"})");
  auto src = source("claude", "echo '{}' > answer.json");
  auto got = src.ask("T", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "agent_failed");
  // Just the start of the chain is compared, because the deeper cause is appended after the stage.
  EXPECT_TRUE(got.error().cause().chain().starts_with("agent.start.folder.")) << got.error().cause().chain();
  EXPECT_FALSE(src.run_folder());
}

TEST_F(AgentSourceTest, AStaleFolderIsSweptAndAGuardedFileThatCannotBeReadFailsFirst) {
  // The name carries this host's token and the pid of a process that has ended, which together
  // mark the folder as left behind.
  const fs::path stale = data() / ("run-" + h::host_token() + "-" + std::to_string(test_support::dead_pid()));
  fs::create_directories(stale);
  fs::create_directories(data() / "context.json");  // not a file: unreadable for another reason than absence
  auto src = source("claude", "touch " + (m.dir / "started").string());
  auto got = src.ask("T", std::nullopt);
  // The sweep is checked before the failure: it happens even though the ask gets no further than
  // the guard.
  EXPECT_FALSE(fs::exists(stale));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().cause().chain().starts_with("agent.start.guard.")) << got.error().cause().chain();
  EXPECT_FALSE(fs::exists(m.dir / "started"));
  // The folder in the file's place is left as it was; a failed guard neither removes nor replaces
  // it.
  EXPECT_TRUE(fs::is_directory(data() / "context.json"));
}

}  // namespace agent_source_test
