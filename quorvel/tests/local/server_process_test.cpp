// The local server across processes: a job process that holds it (local_owner_main.cpp)
// ends normally, is interrupted, is killed outright, or waits for another.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "intelligence/local/server.hpp"
#include "log/machine.hpp"
#include "platform/child.hpp"
#include "support/llama_stand.hpp"
#include "support/log_text.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace server = core::intelligence::local::server;

// One owner process: its standard input held open until `end`, its output read line by line.
class Owner {
 public:
  // The parent closes its copies of the two ends given to the child; while it held the write end
  // of the output pipe, line would not see the end of output after the child is gone.
  Owner(const fs::path& app, const fs::path& model, int wait_ms) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of this child and of owners started later. A stray
    // copy of the write end would keep an owner's standard input open after end.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    core::platform::child::Spawn spawn{
        .program = local_test::owner_program(),
        .args = {app.string(), local_test::stand_program().string(), model.string(), std::to_string(wait_ms)},
        .in = core::platform::child::Fd{in[0]},
        .out = core::platform::child::Fd{out[1]}};
    auto started = core::platform::child::start(spawn);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    pid_ = started ? *started : -1;
    // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
    EXPECT_GT(pid_, 0);
  }
  // A test that stops early must leave no owner behind, so one not yet waited for is killed and
  // reaped. After wait, pid_ is -1 and the signal is skipped, so it cannot hit a process that was
  // given the same pid.
  ~Owner() {
    end();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }
  // The next line printed within `limit`, or "" when none came.
  std::string line(std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Buffered text comes first, as one read may bring two lines; what follows the line break
      // stays in got_ for the next call.
      if (auto nl = got_.find('\n'); nl != std::string::npos) {
        std::string l = got_.substr(0, nl);
        got_.erase(0, nl + 1);
        return l;
      }
      // Worked out anew each round, so output that arrives in pieces cannot stretch the limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[256];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      // The end of output gives the same empty string as a timeout.
      if (n <= 0) return "";
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The server's pid from "ready <port> <pid> <watchdog>".
  pid_t ready() {
    const std::string l = line();
    EXPECT_TRUE(l.starts_with("ready ")) << l;
    // From "ready 4100 812 813" the result is 812.
    std::istringstream in(l.substr(6));
    int port = 0, pid = 0, watchdog = 0;
    in >> port >> pid >> watchdog;
    return pid;
  }
  // Closing standard input is what tells the owner to finish. The -1 makes a second call, such as
  // the destructor's, do nothing.
  void end() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Blocks without a limit, so call it only once the owner has been told to end or was killed.
  // Returns the raw wait status, where 0 means a normal exit with code 0.
  int wait() {
    int status = -1;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }
  void kill(int sig) const { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string got_;
};

class LocalServerProcess : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(local_test::left_running(dir.path()).empty()) << "a stand-in was left running"; }
  fs::path app() const { return dir / "app"; }
  fs::path model(const Json& script = Json::object()) { return local_test::script(dir / "models", script); }
  // Read anew at each call; a log that does not exist yet gives an empty string.
  std::string machine_log() const {
    std::ifstream in(core::log::machine::dir(app()) / "quorvel.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  test_support::TempDir dir{"local-process"};
};

TEST_F(LocalServerProcess, ANormalEndStopsTheServerInOrder) {
  Owner owner(app(), model(), 0);
  const pid_t pid = owner.ready();
  EXPECT_TRUE(local_test::server_runs(pid));
  owner.end();
  EXPECT_EQ(owner.line(), "done");
  EXPECT_EQ(owner.wait(), 0);
  // Checked without waiting: the owner has exited, and must have ended its server before that.
  EXPECT_FALSE(local_test::server_runs(pid));
  const std::string log = machine_log();
  EXPECT_TRUE(test_support::has_line(log, "server_start", "pid=" + std::to_string(pid))) << log;
  EXPECT_TRUE(test_support::has_line(log, "server_ready", "took_ms=")) << log;
  // Ended by SIGTERM (15) at the owner's request. The interrupt test expects SIGKILL (9) here, and
  // the crash test asked=0.
  EXPECT_TRUE(test_support::has_line(log, "server_exit", "sig=15 asked=1")) << log;
  EXPECT_EQ(test_support::count_of(log, "server_exit"), 1u);
}

TEST_F(LocalServerProcess, AnInterruptKillsTheServerAtOnce) {
  Owner owner(app(), model(), 0);
  const pid_t pid = owner.ready();
  // Standard input stays open, so the signal alone must bring the owner to "done".
  owner.kill(SIGINT);
  EXPECT_TRUE(test_support::wait_for([&] { return !local_test::server_runs(pid); }));
  EXPECT_EQ(owner.line(), "done");
  owner.wait();
  // Killed at once, not asked to end and waited for.
  EXPECT_TRUE(test_support::has_line(machine_log(), "server_exit", "sig=9 asked=1")) << machine_log();
}

TEST_F(LocalServerProcess, AServerThatCrashesByItselfIsLoggedAsSuch) {
  Owner owner(app(), model(), 0);
  const pid_t pid = owner.ready();
  // An abort: the sanitizers' runtime in the test build turns a segmentation
  // fault into an exit of its own, but leaves an abort to the system.
  ::kill(pid, SIGABRT);
  // The server must be gone before end is called; otherwise the owner's own stop could race with
  // the abort and be logged as asked=1.
  ASSERT_TRUE(test_support::wait_for([&] { return !local_test::server_runs(pid); }));
  owner.end();
  EXPECT_EQ(owner.line(), "done");
  owner.wait();
  EXPECT_TRUE(test_support::has_line(machine_log(), "server_exit", "sig=6 asked=0")) << machine_log();
}

TEST_F(LocalServerProcess, ASecondJobWaitsForTheLockThenStartsItsOwn) {
  const fs::path m = model();
  Owner first(app(), m, 0);
  const pid_t first_pid = first.ready();
  // Waits up to 20 s for the lock, while the third job, with 0, must give up at once. They compete
  // because all three use the same app directory.
  Owner second(app(), m, 20'000);
  EXPECT_EQ(second.line(700ms), "") << "the second job started while the first held the lock";
  Owner third(app(), m, 0);
  EXPECT_EQ(third.line(), "failed busy");
  first.end();
  EXPECT_EQ(first.line(), "done");
  const pid_t second_pid = second.ready();
  EXPECT_NE(second_pid, first_pid);
  EXPECT_FALSE(local_test::server_runs(first_pid));
  second.end();
  EXPECT_EQ(second.line(), "done");
}

TEST_F(LocalServerProcess, AKilledOwnersServerEndsAndItsLeftOverIsReaped) {
  // The watchdog ends the server when its owner dies.
  {
    Owner owner(app(), model(), 0);
    const pid_t pid = owner.ready();
    // SIGKILL cannot be caught, so the owner has no chance to stop the server or clear its record;
    // only the watchdog is left to act.
    owner.kill(SIGKILL);
    owner.wait();
    EXPECT_TRUE(test_support::wait_for([&] { return !local_test::server_runs(pid); }));
    EXPECT_TRUE(server::read_record(app()));  // the record stays for the next start
  }
  // One that ignores the watchdog's SIGTERM lives on, and the next start ends it.
  Owner crashed(app(), model({{"ignore_term", true}}), 0);
  const pid_t left = crashed.ready();
  crashed.kill(SIGKILL);
  crashed.wait();
  const auto server_log = app() / "run" / "llama-server.log";
  // That the server is alive proves nothing until the SIGTERM has reached it, so its own log must
  // show the signal first.
  ASSERT_TRUE(test_support::wait_for([&] {
    std::ifstream in(server_log);
    return std::string{std::istreambuf_iterator<char>(in), {}}.find("term ignored") != std::string::npos;
  }, 5s)) << "the watchdog sent no SIGTERM";
  ASSERT_TRUE(local_test::server_runs(left));
  Owner next(app(), model(), 0);
  const pid_t pid = next.ready();
  EXPECT_FALSE(local_test::server_runs(left));
  // The new start had to use SIGKILL (9), as this server ignores SIGTERM.
  EXPECT_TRUE(test_support::has_line(machine_log(), "server_left_over", "pid=" + std::to_string(left) + " sig=9"))
      << machine_log();
  next.end();
  EXPECT_EQ(next.line(), "done");
  EXPECT_FALSE(local_test::server_runs(pid));
}

}  // namespace
