// Running agent children: capped output, deadlines, stop checks, early
// finishing, whole process groups, closed descriptors and the environment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "intelligence/process.hpp"
#include "support/stand_in.hpp"
#include "support/env.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace pr = core::intelligence::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Starts small shell scripts as agent children and checks how a wait on them ends: exited,
// interrupted, timed out or finished early. A test spawns a child, hands its pid to the wait with
// a deadline, a stop check and possibly an early-finish check, then reads the captured output.
// Several tests go on to look in the process table, because the wait must also leave no process
// behind. Time limits in the assertions lie well below the scripts' own sleeps, so a child that
// was merely waited out fails the test.
pr::Spawned spawned(const fs::path& program, std::vector<std::string> args = {}) {
  pr::Command c = pr::agent_command(program);
  c.args = std::move(args);
  auto sp = pr::spawn(c, std::nullopt, pr::out_cap, pr::err_cap);
  EXPECT_TRUE(sp.has_value());
  return std::move(*sp);
}

// A zombie still answers signal 0 and keeps its /proc entry, so this is true once the child has
// been reaped, not merely killed.
bool pid_gone(pid_t pid) { return ::kill(pid, 0) != 0 || !fs::exists("/proc/" + std::to_string(pid)); }

// A file that cannot be opened gives an empty string, which the process group test reads as "no
// such process".
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(AgentProcess, ShortCommands) {
  test_support::TempDir dir("proc");
  // A silent success still has a value; nullopt is kept for failure.
  EXPECT_EQ(pr::output(test_support::stand_in(dir.path(), "quiet", "exit 0"), {}, 5s), "");
  EXPECT_EQ(pr::output(test_support::stand_in(dir.path(), "ver", "echo \"v$1\""), {"1.2"}, 5s), "v1.2\n");
  // The exit status decides: what was printed before a status of 3 is thrown away.
  EXPECT_EQ(pr::output(test_support::stand_in(dir.path(), "bad", "echo 1.0; exit 3"), {}, 5s), std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  // With exec the sleep takes the shell's place, so the process that hangs is the one that was
  // started.
  EXPECT_EQ(pr::output(test_support::stand_in(dir.path(), "hang", "echo 1.0; exec sleep 30"), {}, 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // of its 30
  EXPECT_EQ(pr::output(dir / "missing", {}, 1s), std::nullopt);
}

TEST(AgentProcess, AFloodKeepsOnlyItsLastMebibyte) {
  test_support::TempDir dir("proc");
  // 3 MiB of 'a' and then one line that must survive at the end.
  auto sp = spawned(test_support::stand_in(dir.path(), "flood", "head -c 3145728 /dev/zero | tr '\\0' a; echo END"));
  // The script writes far more than a pipe holds, so it can exit just because its output is
  // drained during the wait.
  auto ended = pr::wait_agent(sp.pid, std::chrono::steady_clock::now() + 20s, pr::never, {});
  ASSERT_TRUE(std::holds_alternative<pr::Exited>(ended));
  const std::string tail = sp.out->collected();
  EXPECT_EQ(tail.size(), pr::out_cap);
  EXPECT_TRUE(tail.ends_with("aEND\n"));
  // The total counts what was written, not what was kept: 3145728 bytes of 'a' and the 4 of "END"
  // with its line break.
  EXPECT_EQ(sp.out->total(), 3145728u + 4u);
}

TEST(AgentProcess, EndingsOfAWait) {
  test_support::TempDir dir("proc");
  // The script ignores SIGTERM and loops, so a polite request does not end it; the wait has to go
  // as far as a kill.
  const auto hang = test_support::stand_in(dir.path(), "hang", "trap '' TERM; echo started; while :; do sleep 1; done");
  {
    // The stop check comes before the deadline.
    auto sp = spawned(hang);
    // The deadline is already a second past and the stop check says yes, so both endings apply and
    // the result shows which one wins.
    auto ended = pr::wait_agent(sp.pid, std::chrono::steady_clock::now() - 1s, [] { return true; }, {});
    EXPECT_TRUE(std::holds_alternative<pr::Interrupted>(ended));
    EXPECT_TRUE(pid_gone(sp.pid));
  }
  {
    auto sp = spawned(hang);
    auto ended = pr::wait_agent(sp.pid, std::chrono::steady_clock::now() + 200ms, pr::never, {});
    EXPECT_TRUE(std::holds_alternative<pr::TimedOut>(ended));
    EXPECT_TRUE(pid_gone(sp.pid));
  }
  {
    auto sp = spawned(hang);
    // The deadline is ten seconds off, so the stop check alone ends this wait. It also leaves out
    // the last argument.
    auto ended = pr::wait_agent(sp.pid, std::chrono::steady_clock::now() + 10s, [] { return true; });
    EXPECT_TRUE(std::holds_alternative<pr::Interrupted>(ended));
  }
}

TEST(AgentProcess, WhatAToolLeftInItsGroupDiesWithIt) {
  test_support::TempDir dir("proc");
  const fs::path pidfile = dir / "kid.pid";
  // The background sleep sends its output to /dev/null, or it would hold the child's pipes open
  // after the parent has gone. The parent exits at once, having left the sleep's pid in the file.
  auto sp = spawned(test_support::stand_in(dir.path(), "parent",
                                           "sleep 60 >/dev/null 2>&1 & echo $! > \"$1\"; exit 0"),
                    {pidfile.string()});
  auto ended = pr::wait_agent(sp.pid, std::chrono::steady_clock::now() + 10s, pr::never, {});
  ASSERT_TRUE(std::holds_alternative<pr::Exited>(ended));
  const pid_t kid = std::stoi(slurp(pidfile));
  // A killed process takes a moment to vanish, and it is no child of this test that could be
  // waited for, so its state is polled.
  EXPECT_TRUE(test_support::wait_for([&] {
    // Gone, or a zombie of init's waiting to be reaped.
    const std::string stat = slurp("/proc/" + std::to_string(kid) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }));
}

TEST(AgentProcess, QuietOutputAfterTheClosingRecordEndsTheWaitEarly) {
  test_support::TempDir dir("proc");
  auto sp = spawned(test_support::stand_in(dir.path(), "lingers", "echo CLOSED; exec sleep 60"));
  std::uint64_t total = 0;
  // Passes the last count back in, so the next look starts from there. No result means carry on
  // waiting; otherwise the text has to hold the closing word.
  auto early = [&] {
    auto seen = sp.out->seen(total, 300ms);
    if (!seen) return false;
    total = seen->second;
    return seen->first.find("CLOSED") != std::string::npos;
  };
  const auto start = std::chrono::steady_clock::now();
  auto ended = pr::wait_agent(sp.pid, start + 20s, pr::never, early);
  EXPECT_TRUE(std::holds_alternative<pr::Finished>(ended));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // of the wait's 20
  EXPECT_TRUE(pid_gone(sp.pid));
}

TEST(AgentProcess, ChildrenGetNoOtherDescriptorAndNoTestVariables) {
  test_support::TempDir dir("proc");
  test_support::Env env;
  // Two variables that must be stripped and one that must pass, all with the same prefix, so
  // neither dropping nor keeping the whole prefix would do.
  env.set("QUORVEL_CAPTURE_REPLAY", "/some/file.wav");
  env.set("QUORVEL_TEST_AGENT_ROOT", "/x");
  env.set("QUORVEL_APP_DATA", "/kept");
  const int open_fd = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must still not reach the child
  ASSERT_GE(open_fd, 3);
  auto sp = spawned(test_support::stand_in(dir.path(), "show", "ls /proc/self/fd; env"));
  auto ended = pr::wait_agent(sp.pid, std::chrono::steady_clock::now() + 10s, pr::never, {});
  ::close(open_fd);
  ASSERT_TRUE(std::holds_alternative<pr::Exited>(ended));
  const std::string out = sp.out->collected();
  // The first '=' belongs to the output of env, so the part before it holds the descriptor list.
  // Numbers are matched as whole lines, so 4 is not found in 14. If descriptor 3 leaked, ls would
  // get 4 for its folder, and the loop from 4 would still notice.
  const std::string fds = out.substr(0, out.find('='));
  // 0, 1, 2 and the one `ls` opens for reading the folder.
  for (int fd = 4; fd < 64; ++fd)
    EXPECT_EQ(fds.find("\n" + std::to_string(fd) + "\n"), std::string::npos) << "descriptor " << fd << " leaked";
  EXPECT_EQ(out.find("QUORVEL_CAPTURE_REPLAY"), std::string::npos);
  EXPECT_EQ(out.find("QUORVEL_TEST_AGENT_ROOT"), std::string::npos);
  EXPECT_NE(out.find("QUORVEL_APP_DATA=/kept"), std::string::npos);
}
