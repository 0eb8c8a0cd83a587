/*
 * Checks how child processes are started, listened to, waited for and ended, using real shells and
 * sleeps as the children. Answers come back through a pipe under a size limit and a deadline, and
 * the permission probe builds on that by also demanding a clean exit in time. Further tests cover
 * the wait results of a recorder process, the lock that lets one starter in at a time, and the
 * table that names the host program. Children are reaped in the tests, since a process that has
 * ended but was not waited for would still count as present.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "../support/program.hpp"
#include "support/poll.hpp"
#include "spawn/host.hpp"
#include "spawn/probe.hpp"
#include "spawn/spawn.hpp"

namespace spawn_test {

namespace fs = std::filesystem;
using namespace quorvel::spawn;
// Not the recorder tests' fixture of the same name.
using quorvel::spawn::Recorder;
using Clock = std::chrono::steady_clock;

// A shell child whose standard output is a fresh pipe: its pid and the read end.
std::pair<pid_t, int> shell_piped(const std::string& script) {
  int fds[2];
  // Close-on-exec keeps the child from holding spare copies of the pipe's ends. Together with the
  // parent closing its write end after the spawn, this lets the reader see the end of the output
  // once the child's own standard output closes.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto pid = spawn_program("/bin/sh", {"-c", script}, false, ToPipe{fds[1]}, std::nullopt);
  ::close(fds[1]);
  EXPECT_TRUE(pid.has_value());
  return {*pid, fds[0]};
}

Answer answer_of(const std::string& script, std::optional<Deadline> deadline = std::nullopt) {
  auto [pid, fd] = shell_piped(script);
  // The answer is complete before the kill that follows, so ending the child cannot change it; the
  // kill is for scripts that would sleep on, and the wait leaves no zombie.
  Answer a = read_answer(fd, deadline, [] { return false; });
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return a;
}

// The limit is inclusive: 4096 bytes are an answer, 4097 are too long and nothing is cut to fit.
// The last script prints the bytes 0xFF 0xFE, which cannot occur in UTF-8.
TEST(ReadAnswer, KeepsUpToTheLimitAndRefusesWhatIsNotAnAnswer) {
  auto exact = answer_of("head -c 4096 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(std::holds_alternative<std::string>(exact));
  EXPECT_EQ(std::get<std::string>(exact).size(), 4096u);
  auto over = answer_of("head -c 4097 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(std::holds_alternative<ReadFailed>(over));
  EXPECT_EQ(std::get<ReadFailed>(over).word, "too_long");
  auto broken = answer_of("printf '\\377\\376'");
  ASSERT_TRUE(std::holds_alternative<ReadFailed>(broken));
  EXPECT_EQ(std::get<ReadFailed>(broken).word, "not_utf8");
}

TEST(ReadAnswer, EndsAtItsDeadline) {
  const auto start = Clock::now();
  auto late = answer_of("sleep 5", start + std::chrono::milliseconds(150));
  ASSERT_TRUE(std::holds_alternative<ReadFailed>(late));
  EXPECT_EQ(std::get<ReadFailed>(late).word, "timeout");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // A deadline already past gives a timeout even though the child has something to say.
  auto none_left = answer_of("echo hi", Clock::now() - std::chrono::milliseconds(1));
  EXPECT_EQ(std::get<ReadFailed>(none_left).word, "timeout");
}

TEST(SpawnDetached, FileOutputAppendsBothStreamsToAFileMade0644) {
  program_test::Scratch dir;
  const fs::path log = dir.root() / "run.log";
  {
    std::ofstream(log) << "before\n";
  }
  // The two echoes run one after the other and both streams append to the same file, so the order
  // of the lines is fixed and the text already there stays.
  auto pid = spawn_program("/bin/sh", {"-c", "echo out; echo err >&2"}, true, ToFile{log}, std::nullopt);
  ASSERT_TRUE(pid);
  int status = 0;
  ::waitpid(*pid, &status, 0);
  EXPECT_EQ(program_test::slurp(log), "before\nout\nerr\n");
  const fs::path fresh = dir.root() / "fresh.log";
  // With the usual mask of 022 a file asked for with 0666 would end up as 0644 too. Clearing the
  // mask shows the mode really asked for; it belongs to the whole process, so it is put back right
  // after the spawn.
  const mode_t old = ::umask(0);
  pid = spawn_program("/bin/sh", {"-c", "echo x"}, false, ToFile{fresh}, std::nullopt);
  ::umask(old);
  ::waitpid(*pid, &status, 0);
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(SpawnDetached, RefusesAnArgumentWithANulByte) {
  // The length is given because a string built from the bare literal would stop at the NUL.
  // Program arguments end at their first NUL, so the child could only ever have seen "a".
  auto pid = spawn_program("/bin/true", {std::string("a\0b", 3)}, false, Inherit{}, std::nullopt);
  ASSERT_FALSE(pid);
  EXPECT_TRUE(pid.error().is(core::io::Kind::invalid_input));
}

TEST(Recorder, TryWaitTellsRunningKilledAndGone) {
  auto pid = spawn_program("/bin/sleep", {"30"}, true, Inherit{}, std::nullopt);
  ASSERT_TRUE(pid);
  Recorder r(static_cast<std::uint32_t>(*pid));
  EXPECT_TRUE(std::holds_alternative<Running>(r.try_wait()));
  ::kill(*pid, SIGKILL);
  Wait w = Running{};
  // Each poll stores its result in `w`, because the exit is reported just once: the wait that sees
  // it also reaps the child, and later calls say Gone.
  test_support::wait_for([&] { return !std::holds_alternative<Running>(w = r.try_wait()); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(5));
  ASSERT_TRUE(std::holds_alternative<Exited>(w));
  // A death by signal is given as 128 plus the signal's number, here 128 + 9 for SIGKILL.
  EXPECT_EQ(std::get<Exited>(w).status, 137);
  EXPECT_TRUE(std::get<Exited>(w).signalled);
  EXPECT_TRUE(std::holds_alternative<Gone>(r.try_wait()));

  // An exit code above 128 is the child's own, not a signal.
  auto high = spawn_program("/bin/sh", {"-c", "exit 140"}, true, Inherit{}, std::nullopt);
  ASSERT_TRUE(high);
  Recorder h(static_cast<std::uint32_t>(*high));
  w = Running{};
  test_support::wait_for([&] { return !std::holds_alternative<Running>(w = h.try_wait()); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(5));
  ASSERT_TRUE(std::holds_alternative<Exited>(w));
  // Read as a number alone, 140 could also mean signal 12; only the flag tells the two apart.
  EXPECT_EQ(std::get<Exited>(w).status, 140);
  EXPECT_FALSE(std::get<Exited>(w).signalled);
}

// Ending a recorder asks first and kills only one that stays past the grace; either way it is reaped.
TEST(Recorder, EndAsksThenKills) {
  // The first child dies of the SIGTERM itself, status 128 + 15 = 143. The second ignores it, and
  // an ignored signal stays ignored across `exec`, so the sleep outlasts the 300ms grace and is
  // killed, status 128 + 9 = 137.
  for (const auto& [script, status] : {std::pair{"exec sleep 30", 128 + SIGTERM}, {"trap '' TERM; exec sleep 30", 137}}) {
    SCOPED_TRACE(script);
    auto pid = spawn_program("/bin/sh", {"-c", script}, true, Inherit{}, std::nullopt);
    ASSERT_TRUE(pid);
    const Recorder r(static_cast<std::uint32_t>(*pid));
    // Past the shell's trap: the program it became runs.
    ASSERT_TRUE(test_support::wait_for(
        [&] { return program_test::slurp("/proc/" + std::to_string(*pid) + "/comm") == "sleep\n"; }));
    const Wait w = r.end(SIGTERM, std::chrono::milliseconds(300));
    ASSERT_TRUE(std::holds_alternative<Exited>(w));
    EXPECT_EQ(std::get<Exited>(w).status, status);
    EXPECT_TRUE(std::get<Exited>(w).signalled);
    EXPECT_TRUE(std::holds_alternative<Gone>(r.try_wait()));
  }
}

TEST(StartLock, ASecondHolderWaitsAndGivesUp) {
  program_test::Scratch dir;
  auto first = StartLock::take(dir.app());
  ASSERT_TRUE(first);
  const auto start = Clock::now();
  // The lock holds even against a second taker in the same process, which waits out its whole
  // 200ms before giving up.
  EXPECT_FALSE(StartLock::take(dir.app(), std::chrono::milliseconds(200)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  // Dropping the first holder releases the lock, so the next take succeeds.
  first.reset();
  EXPECT_TRUE(StartLock::take(dir.app(), std::chrono::milliseconds(200)));
}

TEST(WarnNotStarted, NamesTheHiddenCommand) {
  // The option and its value are stepped over to find the command. Not every name with a leading
  // underscore is told: `_run` comes out as "other", like an ordinary command.
  EXPECT_EQ(started_command({"--library", "/x", "_try"}), "_try");
  EXPECT_EQ(started_command({"_run", "/x"}), "other");
  EXPECT_EQ(started_command({"status"}), "other");
}

// A known bundle decides, and the program's name counts when there is no bundle. With an unknown
// bundle the name `code` is not believed, while `quorvel` still is. Bundles can match by their
// beginning, as the `.helper` case shows, but a bare `dev.warp` is not enough.
TEST(Host, RecognitionTable) {
  struct Case {
    std::optional<std::string_view> bundle;
    std::string_view exe;
    std::string_view token;
  } cases[] = {
      {"com.apple.terminal", "terminal", "terminal"},
      {std::nullopt, "code", "vscode"},
      {"com.example.unknown", "code", "other"},
      {"com.example.unknown", "quorvel", "quorvel_app"},
      {"dev.warp", "x", "other"},
      {"dev.warp.stable", "x", "warp"},
      {std::nullopt, "claude", "claude"},
      {"com.microsoft.vscodeinsiders.helper", "x", "vscode"},
      {std::nullopt, "bash", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of(c.bundle, c.exe), c.token) << c.exe;
  EXPECT_EQ(parse_host("iterm"), "iterm");
  // Host words are matched with their case, and one outside the known set becomes "other" instead
  // of being passed on.
  EXPECT_EQ(parse_host("iTerm"), "other");
  EXPECT_EQ(parse_host("konsole"), "other");
}

// A shell standing in for the probe child.
ProbeCommand shell(const std::string& script) { return ProbeCommand{"/bin/sh", {"-c", script}}; }

TEST(Probe, OnlyAPromptCleanAnswerCounts) {
  const auto never = [] { return false; };
  EXPECT_EQ(standing(Which::mic, shell("echo granted")), Standing::granted);
  {
    // The answer is the standing followed, after a blank, by the host the child found.
    auto got = probe(Which::system, false, std::nullopt, never, shell("echo 'denied terminal'"));
    ASSERT_TRUE(std::holds_alternative<ProbeAnswer>(got));
    EXPECT_EQ(std::get<ProbeAnswer>(got).standing, Standing::denied);
    EXPECT_EQ(std::get<ProbeAnswer>(got).host, "terminal");
  }
  {
    // The word is no standing and the exit code is not zero; the result is a cause, never a
    // guessed standing.
    auto got = probe(Which::mic, false, Clock::now() + std::chrono::seconds(1), never, shell("echo maybe; exit 3"));
    ASSERT_TRUE(std::holds_alternative<core::log::Cause>(got));
    EXPECT_EQ(std::get<core::log::Cause>(got).chain(), "probe.not_an_answer");
  }
  {
    // Answers, then does not go away: killed at the probe's one second.
    const auto start = Clock::now();
    // Sending the sleep's output to /dev/null closes the last write end of the pipe, so the read
    // finishes with a good answer and only the exit is missing. Without the redirection the read
    // itself would run into the deadline.
    auto got = probe(Which::mic, false, start + std::chrono::seconds(1), never,
                     shell("echo granted; exec sleep 5 >/dev/null"));
    ASSERT_TRUE(std::holds_alternative<core::log::Cause>(got));
    EXPECT_EQ(std::get<core::log::Cause>(got).chain(), "probe.no_exit");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }
  {
    auto got = probe(Which::mic, false, Clock::now() + std::chrono::seconds(1), never,
                     shell("head -c 5000 /dev/zero | tr '\\0' a"));
    EXPECT_EQ(std::get<core::log::Cause>(got).chain(), "probe.read.too_long");
  }
}

// The child answers one line: the standing its track's replay entry gives
// (granted without one), then the host it found, if any.
TEST(Probe, ThePermissionChildAnswersOneLine) {
  program_test::Scratch dir;
  const std::string unreadable = (dir.root() / "no-such-file").string();
  // A `#permission=` setting belongs to the file it is attached to: with the mic denied, the
  // system track beside it is still granted. A permission file that cannot be read counts as
  // denied.
  struct Case {
    std::string replay;
    std::string track;
    std::string standing;
  } cases[] = {
      {"mic.wav#permission=denied", "mic", "denied"},
      {"mic.wav#permission=denied,system.wav", "system", "granted"},
      {"mic.wav,system.wav#permission=not_asked", "system", "not_asked"},
      {"mic.wav#permission=cannot_check", "mic", "cannot_check"},
      {"mic.wav#permission-file=" + unreadable, "mic", "denied"},
  };
  for (const auto& c : cases) {
    auto r = dir.run({"_permission", c.track}, {"QUORVEL_CAPTURE_REPLAY=" + c.replay});
    EXPECT_EQ(r.code, 0) << c.replay;
    // Only the first word is compared, since a host may follow it and depends on where the tests
    // run.
    EXPECT_EQ(r.out.substr(0, r.out.find_first_of(" \n")), c.standing) << c.replay << ": " << r.out;
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    // The first newline is also the last character, so the child printed exactly one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  }
}

}  // namespace spawn_test
