#include "platform/child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace child = core::platform::child;
using namespace std::chrono_literals;

namespace {

TEST(Child, CollectsBothStreamsAndTheStatus) {
  auto ran = child::run("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->out, "out");
  EXPECT_EQ(ran->err, "err");
  EXPECT_TRUE(WIFEXITED(ran->wait_status));
  EXPECT_EQ(WEXITSTATUS(ran->wait_status), 3);
  EXPECT_FALSE(ran->exited_zero());
  EXPECT_EQ(child::run("/no/such/program", {}).error(), child::Failure::not_started);
}

TEST(Child, KeepsOnlyUpToTheCapAndStillDrainsTheRest) {
  auto ran = child::run("/bin/sh", {"-c", "head -c 500000 /dev/zero; head -c 500000 /dev/zero >&2"},
                        child::Limits{5000ms, 100});
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->exited_zero());
  EXPECT_EQ(ran->out.size(), 100u);
  EXPECT_EQ(ran->err.size(), 100u);
  EXPECT_TRUE(ran->out_cut);
  EXPECT_TRUE(ran->err_cut);
}

// Input larger than any pipe's buffer arrives whole; a child that reads none of it
// ends without the caller being hurt by the closed stream.
TEST(Child, FeedsStandardInputAndSurvivesAChildThatStopsReading) {
  const std::string input(3 << 20, 'q');
  auto echoed = child::run_fed("/bin/sh", {"-c", "wc -c"}, input);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(std::stoul(echoed->out), input.size());
  auto ignored = child::run_fed("/bin/sh", {"-c", "exec 0<&-; echo done"}, input);
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(ignored->out, "done\n");
  auto empty = child::run_fed("/bin/sh", {"-c", "cat"}, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->out, "");
}

// Past the deadline the child and what it started are killed, also one that closed its pipes.
TEST(Child, ADeadlineKillsTheWholeGroup) {
  test_support::TempDir tmp{"child"};
  const fs::path pid_file = tmp.path() / "grandchild";
  for (const std::string& shell : {"sleep 30 & echo $! > '" + pid_file.string() + "'; wait",
                                  "exec >&- 2>&-; sleep 30 & echo $! > '" + pid_file.string() + "'; wait"}) {
    SCOPED_TRACE(shell);
    const auto started = std::chrono::steady_clock::now();
    auto ran = child::run("/bin/sh", {"-c", shell}, child::Limits{500ms, 1024});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // of the child's 30
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), child::Failure::timed_out);
    const pid_t grandchild = std::stoi(test_support::slurp(pid_file));
    // Killed: gone, or a zombie until init reaps it.
    EXPECT_TRUE(test_support::wait_for([&] {
      std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
      std::string pid, name, state;
      return !(stat >> pid >> name >> state) || state == "Z";
    }));
  }
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string p, name, state;
  return !(stat >> p >> name >> state) || state == "Z";
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return gone(pid);
}

// A shell whose profile leaves a job behind holding its output answers once the shell has exited.
TEST(Child, AnswersWhenTheChildExitsThoughWhatItLeftHoldsTheStreams) {
  test_support::TempDir tmp{"child"};
  const fs::path pid_file = tmp.path() / "left";
  const auto started = std::chrono::steady_clock::now();
  auto ran = child::run("/bin/sh", {"-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; echo PATH=/x"},
                        child::Limits{10s, 1024});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // of what it left behind's 30
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->exited_zero());
  EXPECT_EQ(ran->out, "PATH=/x\n");
  ::kill(std::stoi(test_support::slurp(pid_file)), SIGKILL);
}

// A child started to die with its parent goes when that process is killed outright.
TEST(ChildStart, AChildBoundToItsParentDiesWhenTheParentIsKilled) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(report[0]);
    auto kid = child::start({.program = "/bin/sleep", .args = {"120"}, .group = child::Group::own,
                             .die_with_parent = true});
    const pid_t pid = kid ? *kid : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t kid = -1;
  ASSERT_EQ(::read(report[0], &kid, sizeof kid), static_cast<ssize_t>(sizeof kid));
  ::close(report[0]);
  ASSERT_GT(kid, 0);
  EXPECT_FALSE(gone(kid));
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  EXPECT_TRUE(gone_within(kid, 3s));
  ::kill(kid, SIGKILL);

  // A program that cannot be run fails the start as posix_spawn would.
  EXPECT_FALSE(child::start({.program = "/no/such/program", .die_with_parent = true}));
}

// A stream the child cannot be given fails the start, and nothing runs.
TEST(ChildStart, AStreamThatCannotBeSetFailsTheStart) {
  test_support::TempDir tmp{"child-start"};
  const fs::path ran = tmp.path() / "ran";
  const std::vector<std::string> touch{"-c", "touch '" + ran.string() + "'"};
  struct Case {
    const char* name;
    child::Stream in, out, err;
    int errno_value;
  };
  const Case cases[] = {
      {"input from a closed descriptor", child::Fd{-1}, child::DevNull{}, child::DevNull{}, EBADF},
      {"output to a closed descriptor", child::DevNull{}, child::Fd{-1}, child::DevNull{}, EBADF},
      {"errors to a file in a missing folder", child::DevNull{}, child::DevNull{},
       child::AppendTo{tmp.path() / "missing" / "log"}, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = child::start({.program = "/bin/sh", .args = touch, .in = c.in, .out = c.out, .err = c.err});
    if (started) ::waitpid(*started, nullptr, 0);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().os_errno(), c.errno_value);
    EXPECT_FALSE(fs::exists(ran));
  }
  EXPECT_FALSE(child::start({.program = tmp.path() / "no-such-program"}).has_value());
}

TEST(ChildStart, AppendsBothStreamsToAFileAndLeadsItsOwnSession) {
  test_support::TempDir tmp{"child-start"};
  const fs::path log = tmp.path() / "log";
  { std::ofstream(log) << "before\n"; }
  auto started = child::start({.program = "/bin/sh",
                               .args = {"-c", "echo out; echo err >&2; exec sleep 30"},
                               .out = child::AppendTo{log},
                               .err = child::AppendTo{log},
                               .group = child::Group::session});
  ASSERT_TRUE(started.has_value());
  const pid_t pid = *started;
  std::string text;
  test_support::wait_for([&] { return (text = test_support::slurp(log)) == "before\nout\nerr\n"; });
  EXPECT_EQ(text, "before\nout\nerr\n");
  EXPECT_EQ(::getsid(pid), pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Ending a group ends what its leader started in it, also what outlives the
// leader or ignores the first signal; the leader is reaped.
TEST(ChildEnd, AGroupGoesWithItsLeader) {
  struct Case {
    const char* name;
    std::string shell;  // $0 is where the grandchild's pid goes
    std::chrono::milliseconds grace;
    int killed_by;  // the leader's
  };
  // Ignored signals stay ignored across exec: the grandchild ignores SIGTERM in both.
  for (const Case& c : {Case{"both ignore SIGTERM", "trap '' TERM; sleep 60 & echo $! > \"$0\"; wait", 500ms, SIGKILL},
                        Case{"only the grandchild does", "(trap '' TERM; exec sleep 60) & echo $! > \"$0\"; wait",
                             60s, SIGTERM}}) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp{"child-end"};
    const fs::path pid_file = tmp.path() / "grandchild";
    auto started = child::start({.program = "/bin/sh",
                                 .args = {"-c", c.shell, pid_file.string()},
                                 .group = child::Group::own});
    ASSERT_TRUE(started.has_value());
    const pid_t leader = *started;
    std::string said;
    ASSERT_TRUE(test_support::wait_for([&] { return (said = test_support::slurp(pid_file)).ends_with('\n'); }));
    const pid_t grandchild = std::stoi(said);
    ASSERT_EQ(::getpgid(grandchild), leader);
    const auto began = std::chrono::steady_clock::now();
    const auto status = child::end_group(leader, SIGTERM, c.grace);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), c.killed_by);
    if (c.killed_by == SIGKILL) {
      EXPECT_GE(took, c.grace);
    }
    EXPECT_LT(took, c.grace + 10s * test_support::slowdown());
    // Reaped: no longer this process's child.
    EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);
    EXPECT_TRUE(test_support::wait_for([&] { return gone(grandchild); }));
  }
}

}  // namespace

namespace confined {

// A shell that tries to write a file in the tree and one in the writable
// folder, each given relative to where it starts; what it said, in the writable folder.
struct Tried {
  std::expected<child::Started, core::io::Error> started;
  std::string said;
};
Tried try_writes(const fs::path& tree, const fs::path& writable, std::optional<fs::path> dir) {
  const fs::path said = fs::exists(writable) ? writable / "said" : tree.parent_path() / "said";
  Tried t{child::start({.program = "/bin/sh",
                        .args = {"-c", "printf x > \"$0\"; printf x > \"$1\"", (tree / "in-tree").string(),
                                 (writable / "in-writable").string()},
                        .out = child::AppendTo{said},
                        .err = child::AppendTo{said},
                        .group = child::Group::own,
                        .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"},
                        .dir = std::move(dir)},
                       {tree, writable}),
          {}};
  if (t.started) {
    const auto status = child::wait_within(t.started->pid, 20s * test_support::slowdown());
    EXPECT_TRUE(status && WIFEXITED(*status));
  }
  t.said = test_support::slurp(said);
  return t;
}

struct Folders {
  test_support::TempDir tmp{"confine"};
  fs::path tree, writable;
  Folders() { make(); }
  void make() {
    tree = fs::canonical(tmp.path()) / "tree";
    writable = tree / "m1" / "run";
    fs::create_directories(writable);
    // Open to every user, so that only the confinement stops one.
    for (const auto& p : {tree, tree / "m1", writable}) fs::permissions(p, fs::perms::all);
  }
};

TEST(ChildConfined, WritesOnlyInItsWritableFolder) {
  Folders f;
  const Tried t = try_writes(f.tree, f.writable, f.writable);
  ASSERT_TRUE(t.started) << t.started.error().message();
  EXPECT_FALSE(t.started->not_confined) << t.started->not_confined->step;
  EXPECT_FALSE(fs::exists(f.tree / "in-tree"));
  EXPECT_NE(t.said.find("Read-only file system"), std::string::npos) << t.said;
  EXPECT_EQ(test_support::slurp(f.writable / "in-writable"), "x");
  // Nothing of it reached this process's view.
  test_support::spill(f.tree / "here", "y");
  EXPECT_EQ(test_support::slurp(f.tree / "here"), "y");
}

// Given no folder, it starts where the caller works, and that folder too is seen confined.
TEST(ChildConfined, TheCallersFolderIsEnteredInsideTheConfinement) {
  Folders f;
  const fs::path was = fs::current_path();
  fs::current_path(f.tree);
  auto started = child::start({.program = "/bin/sh",
                               .args = {"-c", "printf x > in-tree; printf x > m1/run/in-writable"},
                               .group = child::Group::own},
                              {f.tree, f.writable});
  fs::current_path(was);
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->not_confined);
  EXPECT_TRUE(child::wait_within(started->pid, 20s * test_support::slowdown()));
  EXPECT_FALSE(fs::exists(f.tree / "in-tree"));
  EXPECT_TRUE(fs::exists(f.writable / "in-writable"));
}

// Root confines in a mount namespace alone; another user needs a user
// namespace of its own too, where a remount must keep the flags the tree's
// mount has, here nosuid, nodev and noexec.
TEST(ChildConfined, AnotherUserIsConfinedThroughAUserNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "this test's own user is the other user";
  Folders f;
  const pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    // The tree on a mount of its own with those flags, seen by this child alone.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", f.tmp.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      ::_exit(2);
    f.make();
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // As a process its user started is: the change of user left this one closed to itself.
    ::prctl(PR_SET_DUMPABLE, 1);
    const Tried t = try_writes(f.tree, f.writable, f.writable);
    if (!t.started) ::_exit(4);
    if (t.started->not_confined) {
      std::fprintf(stderr, "not confined: %s %d\n", std::string(t.started->not_confined->step).c_str(),
                   t.started->not_confined->err);
      ::_exit(5);
    }
    const bool held = !fs::exists(f.tree / "in-tree") && t.said.find("Read-only file system") != std::string::npos &&
                      test_support::slurp(f.writable / "in-writable") == "x";
    if (!held) std::fprintf(stderr, "%s\n", t.said.c_str());
    ::_exit(held ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A confined child is the first process of a PID namespace of its own: what it
// started, even in a session of its own with nothing of its environment, ends
// with it. Root makes the namespace alone, another user in a user namespace.
TEST(ChildConfined, WhatItStartedEndsWithItForRootAndAnotherUser) {
  std::vector<uid_t> users{::geteuid()};
  if (::geteuid() == 0) users.push_back(65534);
  for (const uid_t user : users) {
    SCOPED_TRACE(user);
    Folders f;
    fs::permissions(f.tmp.path(), fs::perms::all);
    const fs::path said = f.writable / "sleeper";
    const pid_t kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      if (user != ::geteuid()) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
        ::prctl(PR_SET_DUMPABLE, 1);
      }
      auto started = child::start(
          {.program = "/bin/sh",
           .args = {"-c",
                    "setsid env -i sh -c 'read -r p _ < /proc/self/stat; echo $p > \"$0\"; exec sleep 300' \"$0\" "
                    "</dev/null >/dev/null 2>&1 &\nwhile [ ! -s \"$0\" ]; do sleep 0.01; done",
                    said.string()},
           .group = child::Group::own,
           .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
           .dir = f.writable},
          {f.tree, f.writable});
      if (!started) ::_exit(3);
      if (started->not_confined) ::_exit(4);
      const auto status = child::wait_within(started->pid, 20s * test_support::slowdown());
      if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) ::_exit(5);
      const pid_t sleeper = static_cast<pid_t>(std::stol("0" + test_support::slurp(said)));
      if (sleeper <= 0) ::_exit(6);
      ::_exit(test_support::wait_for([&] { return ::kill(sleeper, 0) != 0; }) ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string left = test_support::slurp(said);
    if (!left.empty()) ::kill(static_cast<pid_t>(std::stol(left)), SIGKILL);
  }
}

// A confinement that cannot be made leaves the child to run as it would have, and says why.
TEST(ChildConfined, OneThatCannotBeMadeStillRunsTheChildAndSaysWhy) {
  struct Case {
    const char* name;
    bool tree_there, writable_there;
    std::string_view step;
  };
  for (const Case c : {Case{"no writable folder", true, false, "bind"}, Case{"no tree", false, false, "statvfs"}}) {
    SCOPED_TRACE(c.name);
    Folders f;
    const fs::path tree = c.tree_there ? f.tree : f.tree / "gone";
    const fs::path writable = c.writable_there ? f.writable : f.tree / "gone" / "run";
    const Tried t = try_writes(tree, writable, std::nullopt);
    ASSERT_TRUE(t.started) << t.started.error().message();
    ASSERT_TRUE(t.started->not_confined);
    EXPECT_EQ(t.started->not_confined->step, c.step);
    EXPECT_EQ(t.started->not_confined->err, ENOENT);
    if (c.tree_there) {
      EXPECT_EQ(test_support::slurp(tree / "in-tree"), "x") << t.said;
    }
  }
  // A program that cannot be run still fails the start.
  Folders f;
  auto none = child::start({.program = "/no/such/program"}, {f.tree, f.writable});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().os_errno(), ENOENT);
}

}  // namespace confined
