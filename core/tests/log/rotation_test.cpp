/*
 * Tests that a full program log is moved aside into numbered copies before the next line is
 * written. The fixture gives each test a temporary home with the log folder already made. A test
 * fills the log by hand, writes through a Writer that is handed machine::rotate::if_full as its
 * rotation step, and then reads the files back. The checks cover the size threshold and the
 * shifting of copies, a rotation lock held by another process, the mode of a newly made log, and
 * two processes that reach the limit together.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "contract/lock.hpp"
#include "log/machine.hpp"
#include "log/machine/rotate.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace {

namespace machine = core::log::machine;
using core::log::Value;
using machine::Level;
using machine::Writer;

using test_support::slurp;
using test_support::spill;

// `bytes` of whole lines, each telling which file it was written into.
std::string filled(std::size_t bytes, char mark) {
  // Each full line is 79 marks and a newline. The last byte is forced to a newline too, so the
  // final line may be shorter: 4096 bytes give 51 full lines (4080 bytes) and one of 15 marks plus
  // its newline.
  std::string text(bytes, mark);
  for (std::size_t i = 79; i < bytes; i += 80) text[i] = '\n';
  // back() on an empty string is undefined, so zero bytes must skip this step.
  if (bytes > 0) text.back() = '\n';
  return text;
}

class Rotation : public ::testing::Test {
 protected:
  // The tests put files into this folder before they build a Writer, so it has to exist first.
  void SetUp() override {
    fs::create_directories(machine::dir(app_));
  }
  fs::path logs() const { return machine::dir(app_); }
  fs::path log() const { return logs() / "quorvel.log"; }
  fs::path copy(int n) const { return logs() / ("quorvel.log." + std::to_string(n)); }

  // Must stay the first member: root_ and app_ are initialised from it, in declaration order.
  test_support::TempHome tmp_{"rotation"};
  fs::path root_ = tmp_.path();
  fs::path app_ = tmp_.app();
};

TEST_F(Rotation, BySizeIntoFourCopies) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::size_t log_bytes;
    std::vector<int> copies_before;  // copy n holds lines of the letter 'a' + n
    bool rotates;
    std::vector<int> copies_after;
  };
  // The limit is inclusive: 4096 bytes at a limit of 4096 rotate, while 4095 stay even though the
  // new line then takes the file past it. A copy moves up by one even when there is a gap, so a
  // lone copy 2 becomes 3 and the log becomes 1, leaving {1, 3}.
  const Case cases[] = {
      {"at the limit, all four copies present: the oldest goes", 4096, 4096, {1, 2, 3, 4}, true, {1, 2, 3, 4}},
      {"one byte below the limit stays", 4096, 4095, {1}, false, {1}},
      {"only copy 1 present", 4096, 4096, {1}, true, {1, 2}},
      {"no copies yet, over the limit", 4096, 5000, {}, true, {1}},
      {"the real limit", machine::size_limit, machine::size_limit, {2}, true, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one temporary home, so copies left by the case before are cleared. Removing
    // a missing file is no error.
    for (int n = 1; n <= 4; ++n) fs::remove(copy(n));
    const std::string old_log = filled(c.log_bytes, '0');
    spill(log(), old_log);
    std::map<int, std::string> before;
    for (int n : c.copies_before) spill(copy(n), before[n] = filled(100, static_cast<char>('a' + n)));

    Writer w(app_, "cli", c.limit, &machine::rotate::if_full);
    w.line(Level::Info, "main", "next", {{"n", Value::count(1)}});

    const std::string text = slurp(log());
    const std::string line_tail = " INFO cli[" + std::to_string(::getpid()) + "] main next n=1\n";
    if (c.rotates) {
      ASSERT_TRUE(text.ends_with(line_tail)) << text.substr(0, 200);
      // The first newline is also the last byte, so nothing of the old log stayed behind.
      EXPECT_EQ(text.find('\n'), text.size() - 1) << "the new line is the only line";
      EXPECT_EQ(slurp(copy(1)), old_log);
      for (int n : c.copies_before) {
        // Copy 4 has no higher number to move to; its old text is replaced by that of copy 3.
        if (n < 4) {
          EXPECT_EQ(slurp(copy(n + 1)), before[n]) << "copy " << n << " moved up";
        }
      }
    } else {
      EXPECT_EQ(text.substr(0, old_log.size()), old_log);
      EXPECT_TRUE(text.ends_with(line_tail));
      EXPECT_EQ(text.find('\n', old_log.size()), text.size() - 1) << "one line appended";
    }
    std::vector<int> present;
    // Looks one number past the four that are kept, so a fifth copy would fail the comparison.
    for (int n = 1; n <= 5; ++n)
      if (fs::exists(copy(n))) present.push_back(n);
    EXPECT_EQ(present, c.copies_after);
    EXPECT_FALSE(fs::exists(logs() / "rotate.lock"));
  }
}

// The parent process outlives the test, so its pid makes the lock look held. The writer must then
// skip the rotation and still not lose its line.
TEST_F(Rotation, LockHeldElsewhereAppendsToTheFullFile) {
  const std::string old_log = filled(4096, '0');
  spill(log(), old_log);
  // A young lock of a live holder on this machine.
  core::contract::lock::LockFile holder{static_cast<std::uint32_t>(::getppid()), core::contract::lock::host_name(),
                                        core::clock::system().now_iso()};
  const std::string lock_text = holder.to_json();
  spill(logs() / "rotate.lock", lock_text);

  Writer w(app_, "cli", 4096, &machine::rotate::if_full);
  w.line(Level::Warn, "main", "still", {});

  const std::string text = slurp(log());
  EXPECT_EQ(text.substr(0, old_log.size()), old_log);
  EXPECT_TRUE(text.ends_with("] main still\n"));
  EXPECT_FALSE(fs::exists(copy(1)));
  // A byte-for-byte match shows that the other holder's lock was neither removed nor rewritten.
  EXPECT_EQ(slurp(logs() / "rotate.lock"), lock_text);
}

TEST_F(Rotation, ANewLogIsMadeWithTheUsualMode) {
  spill(log(), filled(4096, '0'));
  // With an empty umask the file shows exactly the mode it was created with. The umask belongs to
  // the whole process, so it is put back afterwards.
  const mode_t old = ::umask(0);
  Writer w(app_, "cli", 4096, &machine::rotate::if_full);
  w.line(Level::Info, "main", "next", {});
  ::umask(old);
  EXPECT_EQ(fs::status(log()).permissions(), fs::perms(0666));
}

TEST_F(Rotation, TwoProcessesAtTheLimitRotateOnce) {
  const std::string old_log = filled(machine::size_limit, '0');
  spill(log(), old_log);
  constexpr int lines_each = 50;

  // The pipe is a starting gate: both children block in read until no write end is open. Each
  // child therefore closes its own copy of the write end first, or its read would never return.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char byte;
      if (::read(go[0], &byte, 1) < 0) _exit(2);  // returns 0 once the parent closes the pipe
      Writer w(app_, "job", machine::size_limit, &machine::rotate::if_full);
      for (int i = 0; i < lines_each; ++i) w.line(Level::Info, "main", "tick", {{"i", Value::count(i)}});
      // Leaves without running destructors or exit handlers, so the fixture remains the parent's
      // to tear down.
      _exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // both start at the same moment
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  EXPECT_TRUE(fs::exists(copy(1)));
  EXPECT_FALSE(fs::exists(copy(2))) << "rotated more than once";
  EXPECT_FALSE(fs::exists(logs() / "rotate.lock"));

  // Copy 1 is the old log; a process that found the lock taken may have added its
  // line to it after it moved. Every line landed whole, once, in one of the two files.
  const std::string moved = slurp(copy(1));
  // Must hold before the substr below, which throws when its start lies past the end.
  ASSERT_GE(moved.size(), old_log.size());
  EXPECT_EQ(moved.compare(0, old_log.size(), old_log), 0);
  std::map<std::string, int> seen;
  std::istringstream tail(moved.substr(old_log.size()) + slurp(log()));
  for (std::string line; std::getline(tail, line);) {
    const auto at = line.find(" INFO job[");
    ASSERT_NE(at, std::string::npos) << line;
    const auto close = line.find(']', at);
    ASSERT_NE(close, std::string::npos);
    const std::string rest = line.substr(close);
    ASSERT_EQ(rest.rfind("] main tick i=", 0), 0u) << line;
    // The key leaves out the time but keeps the pid and the counter, as in " INFO job[123] main
    // tick i=7", so the same counter from the two processes stays distinct.
    ++seen[line.substr(at, close - at) + rest];
  }
  // 100 different keys mean no line was lost; the counts below show that none was written twice.
  EXPECT_EQ(seen.size(), 2u * lines_each);
  for (const auto& [line, n] : seen) EXPECT_EQ(n, 1) << line;
  EXPECT_LT(fs::file_size(log()), machine::size_limit);
}

}  // namespace
