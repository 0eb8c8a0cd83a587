/*
 * Exercises the lock file through its whole life: writing and parsing the record, deciding when it
 * is free, taking it over, renewing and releasing it. Most cases plant a file at path_, call one
 * lock function and then compare the result and the bytes left on disk. Races are run with real
 * forked processes, which are released together and report through a shared file. Time comes from
 * a FixedClock where an exact age matters, and from the system clock where processes or the
 * renewing thread run freely.
 */
#include "contract/lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/machine.hpp"
#include "support/children.hpp"
#include "support/files.hpp"
#include "support/fixed_clock.hpp"
#include "support/poll.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace lock = core::contract::lock;
using core::clock::Time;
using lock::LockError;
using lock::LockFile;
using std::chrono::seconds;
using test_support::slurp;
using test_support::spill;

using test_support::dead_pid;
using test_support::FixedClock;

Time real_now() { return core::clock::system().now(); }

class LockFiles : public ::testing::Test {
 protected:
  // The host name is pinned to "studio" so that records written by hand with that host count as
  // local ones, whatever machine runs the tests.
  void SetUp() override {
    fs::create_directories(root_ / "meeting" / ".quorvel");
    ::setenv("HOSTNAME", "studio", 1);
    ::unsetenv("COMPUTERNAME");
    path_ = root_ / "meeting" / ".quorvel" / "session.lock";
  }

  // Sets the access and modification times of p to s seconds before the real time. Only the file's
  // own age changes, not the time written in a record.
  static void age(const fs::path& p, std::int64_t s) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= s;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  static std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }
  // Gives -1 when the child was killed by a signal or could not be waited for, a value no exit
  // status can equal.
  static int wait_exit(pid_t kid) {
    int status = 0;
    if (::waitpid(kid, &status, 0) != kid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  void put_lock(const LockFile& l) { spill(path_, l.to_json()); }

  // Forks `n` processes that try `acquire` at the same moment. Each reports
  // "won <pid>" or "held <holder pid>" and a winner keeps the lock until all
  // have reported.
  std::vector<std::string> contend(int n) {
    const fs::path results = root_ / "results";
    // Each round appends to this file, so lines of an earlier round would be counted as reports of
    // this one.
    fs::remove(results);
    // Both pipes carry no data. A child blocks in read until every write end is closed, so the
    // parent's close acts as a broadcast; that is also why each child first closes the write ends
    // it inherited.
    int go[2], done[2];
    if (::pipe(go) != 0) return {};
    if (::pipe(done) != 0) return {};
    std::vector<pid_t> kids;
    for (int k = 0; k < n; ++k) {
      const pid_t kid = ::fork();
      if (kid == 0) {
        ::close(go[1]);
        ::close(done[1]);
        char byte;
        (void)!::read(go[0], &byte, 1);
        auto got = lock::acquire(path_, core::clock::system());
        std::string line;
        if (got) {
          line = fmt::format("won {}\n", ::getpid());
        } else if (const auto* holder = got.error().held_by()) {
          line = fmt::format("held {}\n", holder->pid);
        } else {
          line = "error " + got.error().message() + "\n";
        }
        // O_APPEND puts each line at the current end of the file, so children writing at once do
        // not overwrite each other.
        core::io::Fd out(::open(results.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666));
        (void)!::write(out.get(), line.data(), line.size());
        (void)!::read(done[0], &byte, 1);  // returns once the parent has seen every line
        // _exit runs no destructors, so the winner has to release by hand. A failed release
        // becomes exit status 1, which the parent's wait_exit check reports.
        if (got && !got->release()) _exit(1);
        // Leaving by _exit also keeps the child from destroying its copy of the fixture, whose
        // temporary home the parent still uses.
        _exit(0);
      }
      kids.push_back(kid);
    }
    ::close(go[0]);
    ::close(done[0]);
    // Gives the children time to reach their read, so that they start close together. Correctness
    // does not hang on it: a late child finds the pipe closed and goes straight on.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(go[1]);  // every child's read returns at once
    auto reported = [&] {
      const std::string text = slurp(results);
      return std::count(text.begin(), text.end(), '\n') >= n;
    };
    // A timeout is not checked here: the children are let go anyway, and one_winner then fails on
    // the number of lines.
    test_support::wait_for(reported, seconds(60), std::chrono::milliseconds(2));
    ::close(done[1]);
    for (pid_t kid : kids) EXPECT_EQ(wait_exit(kid), 0);
    std::vector<std::string> lines;
    std::istringstream in(slurp(results));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Exactly one winner, every other attempt reports the winner.
  static void one_winner(const std::vector<std::string>& lines, std::size_t n) {
    // An assertion that fails here ends only this helper, not the test that called it.
    ASSERT_EQ(lines.size(), n);
    const auto won = std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("won "); });
    ASSERT_EQ(won, 1) << fmt::format("{}", fmt::join(lines, " | "));
    // The dereference relies on the count of exactly one winner asserted just above. Dropping the
    // four characters of "won " leaves the pid, so "won 4711" requires "held 4711" from the
    // others.
    const std::string winner = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
                                 return l.starts_with("won ");
                               })->substr(4);
    for (const auto& l : lines) {
      if (!l.starts_with("won ")) {
        EXPECT_EQ(l, "held " + winner);
      }
    }
  }

  // Declared before root_, which is initialised from it, and destroyed after it.
  test_support::TempHome tmp_{"lock"};
  fs::path root_ = tmp_.path();
  fs::path path_;
};

TEST_F(LockFiles, FileBytesAreTheCompactObject) {
  // The bytes are compared whole, which fixes the field order pid, host, at and the absence of
  // spaces.
  EXPECT_EQ((LockFile{4711, "studio", "2026-03-05T09:04:07Z"}.to_json()),
            R"({"pid":4711,"host":"studio","at":"2026-03-05T09:04:07Z"})");
  const FixedClock clock(*core::clock::parse_rfc3339("2026-03-05T09:04:07Z"));
  auto held = lock::acquire(path_, clock);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_EQ(slurp(path_), fmt::format(R"({{"pid":{},"host":"studio","at":"2026-03-05T09:04:07Z"}})", ::getpid()));
  EXPECT_EQ(held->path(), path_);
  ASSERT_TRUE(held->release().has_value());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LockFiles, ParsingTheRecord) {
  // The pid has to be an integer that fits 32 unsigned bits: 4294967295 passes, while 4294967296,
  // -1, 1.0 and "1" fail. Key order is free and unknown keys are ignored, but a repeated key, a
  // missing field or a wrong type is refused. The time is not checked here, so "x" is accepted.
  struct Case {
    std::string_view text;
    bool ok;
  };
  for (const Case c : {
           Case{R"({"at":"x","host":"h","pid":4294967295,"extra":[1]})", true},
           Case{R"({"pid":0,"host":"","at":""})", true},
           Case{R"({"pid":-1,"host":"h","at":"x"})", false},
           Case{R"({"pid":4294967296,"host":"h","at":"x"})", false},
           Case{R"({"pid":1.0,"host":"h","at":"x"})", false},
           Case{R"({"pid":"1","host":"h","at":"x"})", false},
           Case{R"({"pid":1,"host":7,"at":"x"})", false},
           Case{R"({"pid":1,"host":"h"})", false},
           Case{R"({"pid":1,"pid":2,"host":"h","at":"x"})", false},
           Case{R"([1,"h","x"])", false},
           Case{R"({"pid":1,)", false},
       }) {
    EXPECT_EQ(LockFile::parse(c.text).has_value(), c.ok) << c.text;
  }
  const auto parsed = LockFile::parse(R"({"at":"t","host":"h","pid":42,"x":null})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, (LockFile{42, "h", "t"}));
  EXPECT_NE(LockFile::parse(R"({"pid":1,"host":"h"})").error().message().find("missing field `at`"), std::string::npos);
}

TEST_F(LockFiles, HostName) {
  // One byte more than gethostname may fill, and zeroed, so the name is terminated even at full
  // length.
  char sys[257] = {};
  ::gethostname(sys, 256);
  const std::string system = sys[0] ? sys : "unknown";
  ::setenv("HOSTNAME", "studio", 1);
  ::setenv("COMPUTERNAME", "office", 1);
  // With both variables set, HOSTNAME wins.
  EXPECT_EQ(lock::host_name(), "studio");
  ::unsetenv("HOSTNAME");
  EXPECT_EQ(lock::host_name(), "office");
  ::setenv("HOSTNAME", "", 1);
  // COMPUTERNAME is still "office" at this point: an empty HOSTNAME leads to the system's name,
  // not on to COMPUTERNAME.
  EXPECT_EQ(lock::host_name(), system);
  ::unsetenv("HOSTNAME");
  ::setenv("COMPUTERNAME", "", 1);
  EXPECT_EQ(lock::host_name(), system);
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(lock::host_name(), system);
}

TEST_F(LockFiles, WhenALockIsFree) {
  const Time now = real_now();
  const FixedClock clock(now);
  // Formats the instant `ago` seconds before now; a negative value gives a time in the future, as
  // at(-3600) does below.
  auto at = [&](std::int64_t ago) { return core::clock::iso(now - seconds(ago)); };
  // Two rules meet in the table. At 600 s a record is free whoever wrote it, even this live
  // process, and one whose time cannot be parsed is free too. Below that, only a record of this
  // host can be free, when its pid is 0, out of range or dead. So a dead pid from "elsewhere"
  // still holds at 599 s, because a pid means nothing on another machine.
  struct Case {
    LockFile lock;
    bool free;
  };
  for (const Case& c : {
           Case{{self(), "studio", at(10)}, false},
           Case{{self(), "studio", at(599)}, false},
           Case{{self(), "studio", at(600)}, true},
           Case{{1, "elsewhere", at(-3600)}, false},
           Case{{self(), "studio", "5 March 2026"}, true},
           Case{{0, "studio", at(1)}, true},
           Case{{dead_pid(), "studio", at(10)}, true},
           Case{{4294967295u, "studio", at(10)}, true},
           Case{{dead_pid(), "elsewhere", at(599)}, false},
           Case{{1, "elsewhere", at(600)}, true},
       }) {
    EXPECT_EQ(lock::is_free(c.lock, clock), c.free) << c.lock.to_json();
  }
  // An offset other than Z counts the same instant.
  EXPECT_FALSE(lock::is_free({1, "elsewhere", core::clock::iso(now + seconds(3600)).substr(0, 19) + "+01:00"}, clock));
}

TEST_F(LockFiles, UnreadableFileIsFreeByAge) {
  const FixedClock clock(real_now());
  // Text that does not parse carries no time of its own, so the file's modification time stands
  // in: held at 10 s, free at 700 s.
  spill(path_, "garbage");
  age(path_, 10);
  EXPECT_FALSE(lock::unreadable_is_free(path_, clock));
  auto young = lock::acquire(path_, clock);
  ASSERT_FALSE(young.has_value());
  ASSERT_TRUE(std::holds_alternative<LockError::Unreadable>(young.error().value()));
  EXPECT_TRUE(young.error().message().starts_with("the lock file is not readable: ")) << young.error().message();
  EXPECT_EQ(young.error().cause().chain(), "lock.unreadable");
  // A refused attempt must leave the file as it found it.
  EXPECT_EQ(slurp(path_), "garbage");

  age(path_, 700);
  EXPECT_TRUE(lock::unreadable_is_free(path_, clock));
  auto taken = lock::acquire(path_, clock);
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_EQ(lock::peek(path_)->value().pid, self());
  // A file that has vanished counts as free, so the caller can go on to create its own.
  EXPECT_TRUE(lock::unreadable_is_free(root_ / "gone.lock", clock));
}

// A writer that failed or died between creating the file and filling it left
// nobody behind it: nobody waits ten minutes on it.
TEST_F(LockFiles, EmptyFileNamesNoHolder) {
  const FixedClock clock(real_now());
  // This file is seconds old at most, yet free, whereas "garbage" of 10 s above still holds.
  spill(path_, "");
  EXPECT_TRUE(lock::unreadable_is_free(path_, clock));
  auto taken = lock::acquire(path_, clock);
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_EQ(lock::peek(path_)->value().pid, self());
}

TEST_F(LockFiles, FailedWriteLeavesNoFile) {
  const FixedClock clock(real_now());
  // Any write past 0 bytes fails with EFBIG while the limit holds.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write return EFBIG instead.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit none = before;
  // Only the soft limit drops. The hard limit stays as it was, so the process may raise the soft
  // one again afterwards.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  // The result is judged only after the limit and the handler are restored, since a failing ASSERT
  // returns at once and would leave both in force for later tests.
  auto failed = lock::acquire(path_, clock);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(std::holds_alternative<LockError::Io>(failed.error().value()));
  EXPECT_FALSE(fs::exists(path_));
  auto taken = lock::acquire(path_, clock);
  EXPECT_TRUE(taken.has_value()) << taken.error().message();
}

TEST_F(LockFiles, HeldLockReportsItsHolder) {
  const FixedClock clock(real_now());
  auto first = lock::acquire(path_, clock);
  ASSERT_TRUE(first.has_value());
  const std::string bytes = slurp(path_);
  // Being the holder gives no right to a second lock: the same process is refused like any other.
  auto second = lock::acquire(path_, clock);
  ASSERT_FALSE(second.has_value());
  ASSERT_NE(second.error().held_by(), nullptr);
  EXPECT_EQ(second.error().held_by()->pid, self());
  EXPECT_EQ(second.error().message(),
            fmt::format("the session is locked by pid {} on studio since {}", ::getpid(), clock.now_iso()));
  EXPECT_EQ(second.error().cause().chain(), "lock.held");
  // The refused attempt has not refreshed the time or rewritten the record.
  EXPECT_EQ(slurp(path_), bytes);

  // Another host's young lock holds until it is 600 s old.
  ASSERT_TRUE(first->release().has_value());
  // The first lock is released by now, so the record written by hand is the only claim on path_.
  put_lock({1, "elsewhere", core::clock::iso(clock.now() - seconds(599))});
  auto other = lock::acquire(path_, clock);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().held_by()->host, "elsewhere");
  put_lock({1, "elsewhere", core::clock::iso(clock.now() - seconds(600))});
  EXPECT_TRUE(lock::acquire(path_, clock).has_value());
}

TEST_F(LockFiles, TakeoversAreLoggedWithTheirReason) {
  const std::uint32_t gone = dead_pid();
  EXPECT_EQ(lock::takeover_cause("holder_gone", gone).chain(), "lock.holder_gone");
  // With no pid to name, the cause carries no fields, which is why the "unreadable" log line below
  // ends at the cause.
  EXPECT_EQ(lock::takeover_cause("unreadable", std::nullopt).own_fields().size(), 0u);

  // The machine log is opened once per process: the takeovers run in a child.
  const pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    core::log::machine::open("test", tmp_.app(), true);
    const FixedClock clock(real_now());
    auto ago = [&](std::int64_t s) { return core::clock::iso(clock.now() - seconds(s)); };
    int step = 0;
    // Plants a lock, takes it over and releases it. The exit status tells which step failed and
    // how: 12 means the second acquire was refused, 23 that the third file named another pid, 31
    // that the first release failed.
    auto take = [&](std::string_view content, std::int64_t mtime_age) {
      ++step;
      spill(path_, content);
      age(path_, mtime_age);
      auto got = lock::acquire(path_, clock);
      if (!got) _exit(10 + step);
      if (lock::peek(path_)->value().pid != self()) _exit(20 + step);
      if (!got->release()) _exit(30 + step);
    };
    // Only 10 s old, so the dead pid alone frees it and the reason is holder_gone.
    take(LockFile{gone, "studio", ago(10)}.to_json(), 10);
    // The file was modified 10 s ago but its record says 600 s: for a readable record the written
    // time counts.
    take(LockFile{1, "elsewhere", ago(600)}.to_json(), 10);
    // A time that cannot be parsed is reported as expired, not as holder_gone.
    take(LockFile{7, "studio", "5 March 2026"}.to_json(), 10);
    take("garbage", 700);
    _exit(0);
  }
  ASSERT_EQ(wait_exit(kid), 0);
  std::vector<std::string> lines;
  std::istringstream in(slurp(tmp_.app() / "logs" / "quorvel.log"));
  for (std::string line; std::getline(in, line);)
    if (line.find("taken_over") != std::string::npos) lines.push_back(line);
  // One line for each take, in the order they ran, which lets the loop below match them by index.
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::string> want{fmt::format("cause=lock.holder_gone pid={}", gone), "cause=lock.expired pid=1",
                                      "cause=lock.expired pid=7", "cause=lock.unreadable"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(lines[i].find(" WARN "), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(" lock taken_over "), std::string::npos) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(want[i])) << lines[i];
  }
}

TEST_F(LockFiles, TwoProcessesContendForAFreeLock) {
  // Several rounds, because how the processes interleave differs from run to run.
  for (int round = 0; round < 5; ++round) {
    one_winner(contend(2), 2);
    EXPECT_FALSE(fs::exists(path_));  // the winner released it on exit
  }
}

TEST_F(LockFiles, ProcessesTakingOverOneStaleLockLeaveOneHolder) {
  for (int round = 0; round < 5; ++round) {
    // Young by its time and stale only through its dead pid, so all four processes may judge it
    // free at once. One that does so late must not displace the record the winner has just
    // written.
    put_lock({dead_pid(), "studio", core::clock::iso(real_now() - seconds(10))});
    one_winner(contend(4), 4);
  }
}

TEST_F(LockFiles, RenewOnlyByTheHolder) {
  FixedClock clock(real_now());
  // renew answers false when the lock is not the caller's, and keeps the error for a file it
  // cannot read.
  EXPECT_EQ(lock::renew(path_, clock), false);  // no lock file
  const std::string foreign = LockFile{1, "elsewhere", clock.now_iso()}.to_json();
  spill(path_, foreign);
  EXPECT_EQ(lock::renew(path_, clock), false);
  EXPECT_EQ(slurp(path_), foreign);
  // The pid matches but the host does not: a holder is identified by both.
  put_lock({self(), "other-host", clock.now_iso()});
  EXPECT_EQ(lock::renew(path_, clock), false);

  put_lock({self(), "studio", core::clock::iso(clock.now() - seconds(500))});
  // The record is now 530 s old, still short of 600, and renewal has to replace its time with this
  // one.
  clock.set(clock.now() + seconds(30));
  EXPECT_EQ(lock::renew(path_, clock), true);
  EXPECT_EQ(slurp(path_), (LockFile{self(), "studio", clock.now_iso()}.to_json()));

  spill(path_, "garbage");
  auto bad = lock::renew(path_, clock);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(std::holds_alternative<LockError::Unreadable>(bad.error().value()));
}

TEST_F(LockFiles, HeldLockRenewsItselfUntilReleased) {
  // Ten seconds short of expiry, so a renewal shows plainly as an age below 5 s.
  put_lock({self(), "studio", core::clock::iso(real_now() - seconds(590))});
  {
    // Built directly rather than through acquire, to choose a 20 ms renewal interval. Its time
    // "old" differs from the one in the file, and renewal and removal still work, as pid and host
    // decide ownership.
    lock::Lock held(path_, {self(), "studio", "old"}, std::chrono::milliseconds(20));
    // The renewing thread may start late on a loaded machine: poll for its first renewal.
    auto now = lock::peek(path_);
    auto renewed = [&] {
      // Both layers are tested before the time is read: peek may fail, and it may succeed with no
      // file there.
      return now.has_value() && now->has_value() && real_now() - *core::clock::parse_rfc3339(now->value().at) < seconds(5);
    };
    test_support::wait_for(
        [&] {
          now = lock::peek(path_);
          return renewed();
        },
        seconds(60), std::chrono::milliseconds(10));
    ASSERT_TRUE(renewed());
    EXPECT_FALSE(lock::is_free(now->value(), core::clock::system()));
  }
  EXPECT_FALSE(fs::exists(path_));  // ending the lock removed it

  // A file that names another holder is neither renewed nor removed.
  const std::string foreign = LockFile{1, "elsewhere", "2026-03-05T09:04:07Z"}.to_json();
  spill(path_, foreign);
  {
    // The renewer's read of the file is seen through inotify; releasing then
    // waits for that renewal to end, so a wrong write would be in the file.
    core::io::Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch);
    // The watch is on the folder, so events carry the file's name, and it is set before the lock
    // exists, so the first read cannot be missed. IN_CLOSE_NOWRITE reports the closing of a file
    // that was opened for reading only.
    ASSERT_GE(::inotify_add_watch(watch.get(), path_.parent_path().c_str(), IN_CLOSE_NOWRITE), 0);
    lock::Lock stale(path_, {self(), "studio", "old"}, std::chrono::milliseconds(20));
    auto read_by_renewer = [&] {
      // The events are read in place through a cast, so the buffer needs their alignment.
      alignas(inotify_event) char buf[4096];
      // The descriptor does not block: an empty queue makes read return -1, which ends the loop
      // and leaves the next try to wait_for.
      for (ssize_t got; (got = ::read(watch.get(), buf, sizeof buf)) > 0;) {
        for (char* at = buf; at < buf + got;) {
          const auto* e = reinterpret_cast<const inotify_event*>(at);
          if (e->len > 0 && path_.filename() == e->name) return true;
          // Events vary in size: a fixed header followed by len bytes of padded name.
          at += sizeof(inotify_event) + e->len;
        }
      }
      return false;
    };
    ASSERT_TRUE(test_support::wait_for(read_by_renewer, seconds(60), std::chrono::milliseconds(5)));
    // Release succeeds even though the file belongs to another holder and stays.
    EXPECT_TRUE(stale.release().has_value());
  }
  EXPECT_EQ(slurp(path_), foreign);
}

TEST_F(LockFiles, ReleaseOfARemovedLockSucceeds) {
  auto held = lock::acquire(path_, core::clock::system());
  ASSERT_TRUE(held.has_value());
  fs::remove(path_);
  EXPECT_TRUE(held->release().has_value());
  // Releasing the same lock twice is no error either.
  EXPECT_TRUE(held->release().has_value());

  // Moving a held lock keeps one owner; assigning over it releases the old one.
  auto a = lock::acquire(path_, core::clock::system());
  ASSERT_TRUE(a.has_value());
  lock::Lock moved = std::move(*a);
  EXPECT_TRUE(fs::exists(path_));
  const fs::path other = root_ / "meeting" / ".quorvel" / "library.lock";
  auto b = lock::acquire(other, core::clock::system());
  ASSERT_TRUE(b.has_value());
  // The assignment has to release path_ first and then own `other`, without removing the file it
  // takes over.
  moved = std::move(*b);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(LockFiles, PeekAndFailures) {
  // No file is an ordinary answer, an empty optional, and not an error.
  EXPECT_EQ(lock::peek(path_).value(), std::nullopt);
  // A folder at the lock's path cannot be read as a file, which gives a true I/O error.
  fs::create_directories(path_);
  auto io = lock::peek(path_);
  ASSERT_FALSE(io.has_value());
  EXPECT_TRUE(std::holds_alternative<LockError::Io>(io.error().value()));
  fs::remove(path_);

  // acquire does not create the folder that is to hold the lock.
  auto no_folder = lock::acquire(root_ / "missing" / "session.lock", core::clock::system());
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_TRUE(std::holds_alternative<LockError::Io>(no_folder.error().value()));
}

// A full disk, as the file size limit makes it: the record cannot be written,
// empty or cut short, and no file is left to read as a lock nobody holds.
TEST_F(LockFiles, ALockWhoseRecordCannotBeWrittenLeavesNoFile) {
  // With 0 nothing can be written. With 20 the record breaks off partway, since its fixed keys and
  // punctuation with the time already exceed 20 bytes.
  for (const rlim_t room : {rlim_t{0}, rlim_t{20}}) {
    // The lowered limit applies to the child alone, so the parent can go on to write its own lock
    // below.
    const pid_t kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{room, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(1);
      auto got = lock::acquire(path_, core::clock::system());
      if (got || !std::holds_alternative<LockError::Io>(got.error().value())) _exit(2);
      _exit(0);
    }
    EXPECT_EQ(wait_exit(kid), 0) << room;
    EXPECT_FALSE(fs::exists(path_)) << room;
    auto again = lock::acquire(path_, core::clock::system());
    ASSERT_TRUE(again.has_value()) << again.error().message();
    ASSERT_TRUE(again->release().has_value());
  }
}

TEST_F(LockFiles, NewerLibraryRefusesTheLock) {
  const fs::path lib = root_ / "lib";
  fs::create_directories(lib / ".quorvel");
  // acquire is handed only the lock's path, lib/m/.quorvel/session.lock, and still has to heed
  // this file two levels further up.
  spill(lib / ".quorvel" / "config.json", R"({"library_version": 3})");
  fs::create_directories(lib / "m" / ".quorvel");
  auto got = lock::acquire(lib / "m" / ".quorvel" / "session.lock", core::clock::system());
  ASSERT_FALSE(got.has_value());
  // The refusal travels as an Io error whose inner error tells the version found.
  const auto* io = std::get_if<LockError::Io>(&got.error().value());
  ASSERT_NE(io, nullptr);
  ASSERT_NE(io->error.as_too_new(), nullptr);
  EXPECT_EQ(io->error.as_too_new()->version, 3u);
  EXPECT_FALSE(fs::exists(lib / "m" / ".quorvel" / "session.lock"));
}

}  // namespace
