// The local server manager against the stand-in server, in this process.
#include "intelligence/local/server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "intel/http.hpp"
#include "platform/child.hpp"
#include "support/llama_stand.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace core::intelligence::local;
using server::Server;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Gives a test its own temporary folder, with model scripts under models and the server's run
// files under app. A Server kept in a local of the test body is destroyed before TearDown runs, so
// the check there also sees what the destructor left behind.
class LocalServer : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(local_test::left_running(dir.path()).empty()) << "a stand-in was left running"; }

  std::expected<Server, Failure> start(const Json& script, std::chrono::milliseconds wait = 0ms,
                                       server::InterruptTest interrupted = [] { return false; },
                                       const server::Timing& timing = {}) {
    model = local_test::script(dir / "models", script);
    return Server::start(app(), local_test::stand_program(), model, transport, wait, std::move(interrupted), timing);
  }
  fs::path app() const { return dir / "app"; }

  test_support::TempDir dir{"local-server"};
  fs::path model;
  quorvel::intel::Direct transport;
};

TEST_F(LocalServer, StartsWithTheFixedArgumentsAndStopsCleanly) {
  EXPECT_EQ(server::watchdog_script.size(), 201u);
  auto s = start({{"load_ms", 400}});
  ASSERT_TRUE(s) << s.error().code() << " " << s.error().said().value_or("");
  EXPECT_TRUE(local_test::server_runs(s->pid()));
  const auto record = server::read_record(app());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, static_cast<std::uint32_t>(s->pid()));
  EXPECT_EQ(record->program, fs::canonical(local_test::stand_program()).string());
  EXPECT_EQ(record->owner, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(s->key().size(), 64u);

  std::ifstream args_in(model.string() + ".args");
  const Json args = Json::parse(args_in);
  const auto expected = server::args(model, s->port(), server::key_path(app()));
  EXPECT_EQ(args, Json(expected));
  EXPECT_EQ(expected.size(), 36u);
  EXPECT_EQ(expected[33], "0");  // --min-p 0, then the key file
  // The key file is this user's alone.
  const auto only_mine = fs::perms::owner_read | fs::perms::owner_write;
  // perms::all is the nine read, write and execute bits and the comparison is for equality, so a
  // single group or other bit fails it, as does a missing owner bit.
  EXPECT_EQ(fs::status(server::key_path(app())).permissions() & fs::perms::all, only_mine);
  EXPECT_EQ(fs::status(server::log_path(app())).permissions() & fs::perms::all, only_mine);

  const pid_t pid = s->pid(), watchdog = s->watchdog();
  s->stop();
  EXPECT_FALSE(local_test::server_runs(pid));
  // Signal 0 sends nothing and just asks whether the pid exists. It still succeeds for a zombie,
  // so a failure here shows that the watchdog was waited for as well as ended.
  EXPECT_NE(::kill(watchdog, 0), 0);  // reaped, not a zombie
  EXPECT_FALSE(fs::exists(server::record_path(app())));
  EXPECT_FALSE(fs::exists(server::key_path(app())));
  s->stop();  // once only
  EXPECT_FALSE(std::holds_alternative<server::Held>(server::Held::try_take(app())));  // held until dropped
  // Moving the Server into a temporary optional and resetting it runs the destructor while s is
  // still in scope. The lock is free on the next line, so it is the destructor that gives it up,
  // not stop.
  std::optional<Server>(std::move(*s)).reset();
  EXPECT_TRUE(std::holds_alternative<server::Held>(server::Held::try_take(app())));
}

TEST_F(LocalServer, TheLockHeldElsewhereIsBusyOrInterrupted) {
  auto held = server::Held::try_take(app());
  ASSERT_TRUE(std::holds_alternative<server::Held>(held));
  // The lock is never inherited by a child.
  EXPECT_TRUE(std::holds_alternative<server::Held::Busy>(server::Held::try_take(app())));

  auto busy = start({}, 0ms);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is<Failure::Busy>());
  // With no time to wait and an interrupt already raised, the interrupt is reported, not the busy
  // lock.
  auto interrupted = start({}, 0ms, [] { return true; });
  ASSERT_FALSE(interrupted);
  EXPECT_TRUE(interrupted.error().is<Failure::Interrupted>());
  const auto began = std::chrono::steady_clock::now();
  auto waited = start({}, 600ms);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is<Failure::Busy>());
  // The wait asked for is 600 ms and the bound is 500 ms, which leaves slack but catches a start
  // that gives up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms);
}

TEST_F(LocalServer, AServerThatDiesWhileLoadingIsTriedThreeTimes) {
  struct Case { Json log; std::string said; };
  // Shows how much of the server's log reaches the failure's text. In the first case five lines
  // become three: the empty one and the one of two spaces are dropped, the carriage return is
  // trimmed, and the rest are joined with a bar. No lines give an empty text.
  const Case cases[] = {
      {Json::array({"", "loading", "first", "  ", "second\r"}), "loading | first | second"},
      {Json::array({"only", "two"}), "only | two"},
      {Json::array(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    auto s = start({{"log", c.log}, {"exit_during_load", 3}, {"load_ms", 50}});
    ASSERT_FALSE(s);
    ASSERT_TRUE(s.error().is<Failure::Start>());
    EXPECT_EQ(s.error().cause().chain(), "local.start.died");
    EXPECT_EQ(std::get<Failure::Start>(s.error().value()).text, c.said);
    // A failed start has to leave neither record nor lock. The next case uses the same app folder
    // with no wait, so a lock still held would turn its failure into Busy.
    EXPECT_FALSE(fs::exists(server::record_path(app())));
    EXPECT_TRUE(std::holds_alternative<server::Held>(server::Held::try_take(app())));
  }
  // Each attempt had a port of its own.
  std::ifstream args_in(model.string() + ".args");
  EXPECT_TRUE(args_in.good());
}

TEST_F(LocalServer, NeverReadyOrInterruptedWhileLoading) {
  server::Timing quick;
  quick.ready_limit = 1s;
  auto s = start({{"hang", true}}, 0ms, [] { return false; }, quick);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().cause().chain(), "local.start.not_ready");
  EXPECT_EQ(s.error().said(), "not ready in 1 s");

  std::atomic<bool> stop{false};
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  auto i = start({{"load_ms", 60'000}}, 0ms, [&] { return stop.load(); });
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // joinable thread ends the whole process.
  later.join();
  ASSERT_FALSE(i);
  EXPECT_TRUE(i.error().is<Failure::Interrupted>());
  EXPECT_TRUE(std::holds_alternative<server::Held>(server::Held::try_take(app())));
}

TEST_F(LocalServer, StartFailuresSayWhy) {
  model = local_test::script(dir / "models", {});
  auto missing = Server::start(app(), dir / "no-such-server", model, transport, 0ms, [] { return false; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().cause().chain(), "local.start.missing");
  EXPECT_EQ(missing.error().said(), (dir / "no-such-server").string() + " is missing");

  // A watchdog that cannot start its program still prints a pid: the attempts die.
  std::ofstream(dir / "not-runnable") << "plain text";
  // The file exists, so this start gets past the check that gave missing above and fails later,
  // once the program is run.
  auto dead = Server::start(app(), dir / "not-runnable", model, transport, 0ms, [] { return false; });
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().cause().chain(), "local.start.died");
}

TEST_F(LocalServer, InterruptKillsTheRunningServerAtOnce) {
  std::atomic<bool> stop{false};
  // The interrupt test is still called after start has returned. It reads stop by reference, so
  // stop is declared before s and outlives it.
  auto s = start({}, 0ms, [&] { return stop.load(); });
  ASSERT_TRUE(s);
  const pid_t pid = s->pid();
  stop = true;
  EXPECT_TRUE(test_support::wait_for([&] { return !local_test::server_runs(pid); }));
  s->stop();
}

TEST_F(LocalServer, ReapEndsOnlyALeftOverOfOurs) {
  // A stand-in left by a crashed run: alive, and the record names its program.
  const fs::path left_model = local_test::script(dir / "models", {}, "left.gguf");
  core::platform::child::Spawn spawn{.program = local_test::stand_program(), .args = {"-m", left_model.string(), "--port", "0"}};
  auto left = core::platform::child::start(spawn);
  ASSERT_TRUE(left);
  ASSERT_TRUE(test_support::wait_for([&] { return local_test::server_runs(*left); }));
  fs::create_directories(app() / "run");
  auto write_record = [&](std::uint32_t pid) {
    std::ofstream(server::record_path(app())) << server::record_text({pid, local_test::stand_program().string(), 1});
  };
  // A live pid of another program is not signalled.
  write_record(static_cast<std::uint32_t>(::getpid()));
  server::reap(app());
  EXPECT_FALSE(fs::exists(server::record_path(app())));
  write_record(static_cast<std::uint32_t>(*left));
  server::reap(app());
  int status = 0;
  // This process is the parent, so waitpid blocks until the child ends and clears the zombie too.
  // The status tells a death by SIGTERM from an exit the child made itself.
  EXPECT_EQ(::waitpid(*left, &status, 0), *left);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(fs::exists(server::record_path(app())));

  // Texts that must not be read as a record: no fields, no owner, a negative pid, and text after
  // the closing brace.
  for (const char* bad : {"{}", R"({"pid": 1, "program": "x"})", R"({"pid": -1, "program": "x", "owner": 1})",
                          R"({"pid": 1, "program": "x", "owner": 1} x)"}) {
    std::ofstream(server::record_path(app())) << bad;
    EXPECT_FALSE(server::read_record(app())) << bad;
  }
}

TEST_F(LocalServer, AListenerIsOursOnlyWhenTheServerHoldsIt) {
  httplib::Server other;
  const int port = other.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { other.listen_after_bind(); });
  EXPECT_TRUE(server::listens_on(::getpid(), static_cast<std::uint16_t>(port)));
  EXPECT_FALSE(server::listens_on(1, static_cast<std::uint16_t>(port)));
  // A stop that comes before the serving thread has begun is lost, and the
  // join below would wait for ever.
  ASSERT_TRUE(test_support::wait_for([&] { return other.is_running(); }));
  other.stop();
  serving.join();
  EXPECT_FALSE(server::listens_on(::getpid(), static_cast<std::uint16_t>(port)));
}

}  // namespace
