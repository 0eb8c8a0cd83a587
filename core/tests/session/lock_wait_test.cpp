/*
 * Checks how long a caller waits for a meeting's lock, which holders are waited for beyond the
 * normal patience, and what is reported when waiting ends. Two files drive the outcome: the lock
 * file names a process and host, and the state file marks queued items as running by a process.
 * The tests write both by hand and fork children so that the pids in them belong to processes that
 * are really alive or really gone. Timing checks pair a lower bound near the patience with a
 * generous upper bound for slow machines.
 */
#include "contract/lock_wait.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/meeting_folder.hpp"
#include "support/jobs.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace lock = core::contract::lock;
namespace session = core::contract::session;
using lock::LockError;
using lock::LockFile;
using session::Session;
using Steady = std::chrono::steady_clock;
using test_support::spill;

double seconds_since(Steady::time_point t0) {
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

const core::clock::Clock& clock() { return core::clock::system(); }

// A patience short enough that tests of what happens after it do not wait the real one.
constexpr std::chrono::milliseconds brief{200};

class SessionLockWait : public ::testing::Test {
 protected:
  // HOSTNAME is fixed to the host that hold() writes by default, so those locks count as local
  // whatever machine runs the tests. The queue starts with nothing running.
  void SetUp() override {
    ::setenv("HOSTNAME", "studio", 1);
    ::unsetenv("COMPUTERNAME");
    dir_ = test_support::bare_meeting(root_ / "library");
    auto s = Session::new_from_path(dir_);
    ASSERT_TRUE(s.has_value());
    session_.emplace(std::move(*s));
    queue_running({});
  }
  // The sleepers pause forever and have to be killed, then reaped so that no zombies remain. Pids
  // from exited() are not in the list: they are already reaped, and the system may have given the
  // number to another process.
  void TearDown() override {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }

  const Session& meeting() const { return *session_; }

  // state.json with one owed item per pid, each marked running by it.
  void queue_running(const std::vector<std::uint32_t>& pids) {
    session::State st;
    st.state = session::RunState::done;
    st.since = "2024-05-01T09:30:02Z";
    for (auto pid : pids) {
      st.pending_intelligence.push_back(
          test_support::claimed(test_support::job(session::Kind::minutes, "en"), pid, "2024-05-01T10:00:00Z"));
    }
    ASSERT_TRUE(session::write_state(meeting().state_path(), st).has_value());
  }

  // Writes the lock file directly instead of acquiring it, which lets a test name any pid or host
  // as the holder.
  void hold(std::uint32_t pid, std::string host = "studio") {
    spill(meeting().lock_path(), LockFile{pid, std::move(host), clock().now_iso()}.to_json());
  }

  // A live process of ours; once a byte arrives on `told` it runs `then` once and lives on.
  template <class Then>
  std::uint32_t sleeper(int told, Then then) {
    pid_t pid = ::fork();
    if (pid == 0) {
      char byte = 0;
      // Retries only when a signal interrupts the read; any other result goes on to `then`.
      while (::read(told, &byte, 1) < 0 && errno == EINTR) {
      }
      then();
      // Staying alive keeps the pid valid, so a wait can end only through what `then` did and not
      // through the holder's death.
      for (;;) ::pause();
    }
    children_.push_back(pid);
    return static_cast<std::uint32_t>(pid);
  }
  std::uint32_t sleeper() {
    pid_t pid = ::fork();
    if (pid == 0)
      for (;;) ::pause();
    children_.push_back(pid);
    return static_cast<std::uint32_t>(pid);
  }

  // Reaps the child before returning its pid. An unreaped child would still exist as a zombie and
  // could pass for a live process.
  std::uint32_t exited() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return static_cast<std::uint32_t>(pid);
  }

  test_support::TempHome tmp_{"lockwait"};
  fs::path root_ = tmp_.path();
  fs::path dir_;
  std::optional<Session> session_;
  std::vector<pid_t> children_;
};

TEST_F(SessionLockWait, AFreeLockIsTakenAtOnce) {
  auto t0 = Steady::now();
  auto got = lock::acquire_patiently(meeting(), clock());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_LT(seconds_since(t0), 1.0);
  auto seen = lock::peek(meeting().lock_path());
  ASSERT_TRUE(seen.has_value() && seen->has_value());
  EXPECT_EQ((*seen)->pid, static_cast<std::uint32_t>(::getpid()));
}

// The one test that waits the real patience.
TEST_F(SessionLockWait, AHolderRunningNoItemIsHeldAfterTwoSeconds) {
  // The holder is alive but the running item belongs to the test process, so being busy has to be
  // matched by pid; some item running in the queue is not enough.
  const auto holder = sleeper();
  // An item runs, but not by the holder.
  queue_running({static_cast<std::uint32_t>(::getpid())});
  hold(holder);
  auto t0 = Steady::now();
  auto got = lock::acquire_patiently(meeting(), clock());
  const double took = seconds_since(t0);
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().held_by(), nullptr);
  EXPECT_EQ(got.error().held_by()->pid, holder);
  // Slightly under two seconds, to leave room for clock and timer rounding.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 60.0);  // of the holder's hour
}

TEST_F(SessionLockWait, AHolderRunningAnItemIsWaitedForBeyondThePatience) {
  const auto lock_path = meeting().lock_path();
  struct Case {
    const char* what;
    bool releases;  // else it drops the item and keeps the lock
  };
  for (const Case c : {Case{"holder releases the lock", true}, Case{"holder drops the item", false}}) {
    SCOPED_TRACE(c.what);
    const Session& s = meeting();
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    // The lambda runs in the child, on its copy of the variables. The child blocks on the pipe, so
    // the parent can first use its pid to write the queue and the lock.
    const auto holder = sleeper(told[0], [&] {
      if (c.releases) {
        fs::remove(lock_path);
      } else {
        auto dropped = s.update_state([](session::State& st) {
          for (auto& item : st.pending_intelligence) item.running.reset();
        });
        if (!dropped) ::_exit(3);
      }
    });
    ::close(told[0]);
    queue_running({holder});
    hold(holder);
    const auto t0 = Steady::now();
    // The holder lets go only when the waiter is well past its patience,
    // however slowly this machine got here.
    std::thread tell([&] {
      // 500 ms is well past the 200 ms patience passed below. Sleeping until a point counted from
      // t0 keeps the thread's start-up time from being added.
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(500));
      (void)!::write(told[1], "x", 1);
    });
    auto got = lock::acquire_patiently(meeting(), clock(), brief);
    const double took = seconds_since(t0);
    tell.join();
    ::close(told[1]);
    // Giving up at the patience would take about 0.2 seconds, so 0.5 shows that the running item
    // prolonged the wait.
    EXPECT_GE(took, 0.5);  // the holder was waited for
    EXPECT_LT(took, 60.0);  // of the holder's hour
    // A removed lock is acquired. A dropped item only ends the extra waiting: the holder still has
    // the lock and is reported as such.
    if (c.releases) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      ASSERT_NE(got.error().held_by(), nullptr);
      EXPECT_EQ(got.error().held_by()->pid, holder);
    }
  }
}

TEST_F(SessionLockWait, AnUnreadableLockIsUnreadableAfterThePatience) {
  spill(meeting().lock_path(), "\x01garbage{");
  // Makes the file ten seconds old; even at that age it is reported as unreadable and not taken
  // over.
  fs::last_write_time(meeting().lock_path(), fs::file_time_type::clock::now() - std::chrono::seconds(10));
  auto t0 = Steady::now();
  auto got = lock::acquire_patiently(meeting(), clock(), brief);
  const double took = seconds_since(t0);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<LockError::Unreadable>(got.error().value()));
  EXPECT_GE(took, 0.19);
  EXPECT_LT(took, 60.0);  // it never frees by itself
}

TEST_F(SessionLockWait, HeldForAnItemOnlyForALiveLocalRunnerOfTheMeetingsQueue) {
  const auto live = sleeper();
  const auto gone = exited();
  // Both pids are marked as running, so the elsewhere and gone cases fail on host and liveness
  // alone. The idle process below is alive and local but has no item.
  queue_running({live, gone});
  EXPECT_TRUE(lock::held_for_an_item(meeting(), LockFile{live, "studio", clock().now_iso()}));
  EXPECT_FALSE(lock::held_for_an_item(meeting(), LockFile{live, "elsewhere", clock().now_iso()}));
  EXPECT_FALSE(lock::held_for_an_item(meeting(), LockFile{gone, "studio", clock().now_iso()}));
  const auto idle = sleeper();
  EXPECT_FALSE(lock::held_for_an_item(meeting(), LockFile{idle, "studio", clock().now_iso()}));

  // A state that cannot be read gives a plain false, so the caller falls back to the ordinary
  // patience.
  spill(meeting().state_path(), "{not json");
  EXPECT_FALSE(lock::held_for_an_item(meeting(), LockFile{live, "studio", clock().now_iso()}));
}

TEST_F(SessionLockWait, PassingThroughAfterTheDeadlineOnlyForAnItemsRunner) {
  const auto live = sleeper();
  queue_running({live});
  const auto past = Steady::now() - std::chrono::seconds(1);
  const auto future = Steady::now() + std::chrono::seconds(60);
  // Before the deadline waiting goes on even with no holder known. After it, only a holder running
  // an item justifies more waiting.
  EXPECT_TRUE(lock::passing_through(meeting(), std::nullopt, future));
  EXPECT_FALSE(lock::passing_through(meeting(), std::nullopt, past));
  EXPECT_TRUE(lock::passing_through(meeting(), LockFile{live, "studio", "t"}, past));
  // The pid next to the live one has no item in the queue, so the deadline counts.
  EXPECT_FALSE(lock::passing_through(meeting(), LockFile{live + 1, "studio", "t"}, past));
}

TEST_F(SessionLockWait, WaitFreeStopsAtOnceWhenFreeOrHeldByEitherGivenProcess) {
  const auto me = static_cast<std::uint32_t>(::getpid());
  const auto recorder = sleeper();

  auto t0 = Steady::now();
  auto none = lock::wait_free(meeting(), clock(), me, recorder);
  // Two layers: the outer one says whether looking succeeded, the inner one holds the lock that
  // was seen, empty when there was none.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  hold(recorder);
  auto by_recorder = lock::wait_free(meeting(), clock(), me, recorder);
  ASSERT_TRUE(by_recorder.has_value() && by_recorder->has_value());
  EXPECT_EQ((*by_recorder)->pid, recorder);

  hold(me);
  auto by_me = lock::wait_free(meeting(), clock(), me, std::nullopt);
  ASSERT_TRUE(by_me.has_value() && by_me->has_value());
  EXPECT_EQ((*by_me)->pid, me);

  // A holder that is gone leaves a lock that is free.
  hold(exited());
  auto stale = lock::wait_free(meeting(), clock(), me, recorder);
  // The dead holder's lock is still returned, so a filled result does not by itself mean that
  // someone holds the lock.
  ASSERT_TRUE(stale.has_value() && stale->has_value());
  // The clock was started before the first call, so one second covers all four; a single wait of
  // the full patience would break it.
  EXPECT_LT(seconds_since(t0), 1.0);
}

TEST_F(SessionLockWait, WaitFreeGivesAnotherHostsHolderAfterThePatience) {
  const auto me = static_cast<std::uint32_t>(::getpid());
  const auto other = sleeper();
  queue_running({other});  // the state's marks say nothing about another machine's processes
  // The pid is alive here and marked as running, so the host name alone makes this holder a
  // stranger.
  hold(other, "elsewhere");
  auto t0 = Steady::now();
  auto seen = lock::wait_free(meeting(), clock(), me, std::nullopt, brief);
  const double took = seconds_since(t0);
  // Running out of patience is not an error here: the lock comes back as a value, where
  // acquire_patiently reports a held lock as an error.
  ASSERT_TRUE(seen.has_value() && seen->has_value());
  EXPECT_EQ((*seen)->host, "elsewhere");
  EXPECT_GE(took, 0.19);
  EXPECT_LT(took, 60.0);  // it never frees by itself
}

}  // namespace
