/*
 * Checks how queue items are written to and read from JSON, and when an item counts as running.
 * For the second part an item is claimed under a chosen process id, and is_running() is asked
 * about processes that live, have exited or belong to another user. Those checks fork real
 * children, and one takes a different path when run as root.
 */
#include "contract/session/queue.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/jobs.hpp"

namespace {

namespace session = core::contract::session;
using session::Kind;
using session::Pending;
using session::Running;

// Kind, language and time are fixed, so the process id is the one thing that differs between
// callers.
Pending claimed_by(std::uint32_t pid) {
  return test_support::claimed(Pending::new_(Kind::minutes, "en", std::nullopt), pid, "2024-05-01T09:56:00Z");
}

TEST(QueueRecord, NewItemIsWrittenWithItsThreeFieldsAndNoTries) {
  EXPECT_EQ(session::compact(Pending::new_(Kind::summary, "zh", std::nullopt).to_json()),
            R"({"kind":"summary","lang":"zh","tries":0})");
  EXPECT_EQ(session::compact(Pending::new_(Kind::translate, "en", "60:120.5").to_json()),
            R"({"kind":"translate","lang":"en","range":"60:120.5","tries":0})");
}

TEST(QueueRecord, RunningInPartsWithoutAnEstimateLeavesEtaOut) {
  Running r{77, "2024-05-01T09:56:00Z", "Claude Code", 2, 3, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(session::compact(r.to_json()),
            R"({"pid":77,"since":"2024-05-01T09:56:00Z","who":"Claude Code","part":2,"parts":3})");
}

TEST(QueueRecord, ReadsOverUnknownKeysAndNulls) {
  auto v = core::json::parse(
      R"({"tries": 2, "lang": "en", "kind": "names", "range": null, "note": {"x": 1},
          "running": {"since": "s", "pid": 9, "eta_s": null, "host": "h"}, "limit_min": 4294967295})");
  ASSERT_TRUE(v.has_value());
  auto p = Pending::from_json(*v);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // The keys arrive in another order and leave in the record's own; the nulls and the unknown
  // "note" are gone. The limit is the largest unsigned 32-bit number and must survive unchanged.
  EXPECT_EQ(session::compact(p->to_json()),
            R"({"kind":"names","lang":"en","tries":2,"running":{"pid":9,"since":"s","host":"h"},"limit_min":4294967295})");
}

TEST(QueueRecord, IsRunningOnlyForALiveProcessOnThisMachine) {
  EXPECT_FALSE(Pending::new_(Kind::summary, "en", std::nullopt).is_running());
  EXPECT_TRUE(claimed_by(static_cast<std::uint32_t>(::getpid())).is_running());
  // Ids that are not a single process: 0 means our own group, and stored ids
  // above the signed range would be negative (-1 reaches every process).
  for (std::uint32_t pid : {0u, 2147483648u, 4294967295u}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(claimed_by(pid).is_running());
  }
}

TEST(QueueRecord, ARunnerThatExitedIsNotRunning) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  // The child has to be reaped first: until then it remains as a zombie, and signal 0 to it would
  // still succeed.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(claimed_by(static_cast<std::uint32_t>(child)).is_running());
}

TEST(QueueRecord, ARunnerOfAnotherUserIsRunning) {
  // Signal 0 to another user's process is refused with EPERM: it still lives.
  if (::getuid() != 0) {
    EXPECT_TRUE(claimed_by(1).is_running());
    return;
  }
  const auto root_pid = static_cast<std::uint32_t>(::getpid());
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after giving up root the process may no longer change it. The
    // child answers through its exit status (0 running, 1 not running, 2 could not switch user),
    // since a failed assertion in a forked child would not reach the parent's results.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(claimed_by(root_pid).is_running() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
