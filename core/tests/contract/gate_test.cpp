/*
 * Checks the gate in front of file changes: it walks up from a path to the nearest library
 * settings with a usable version and refuses when that version is newer than 2. The fixture builds
 * small libraries in a temporary folder, and one shared helper checks a refusal's kind, text,
 * folder and version. The once-per-process warning needs a process without earlier state, so those
 * tests start this same program again; a static initialiser does the child's work and exits before
 * a test can run.
 */
#include "contract/gate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "io/error.hpp"
#include "io/stamp.hpp"
#include "log/echo.hpp"
#include "log/machine.hpp"
#include "support/files.hpp"
#include "support/log_text.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace core;
namespace gate = core::contract::gate;
using test_support::slurp;

namespace {

using test_support::count_of;

class GateTest : public ::testing::Test {
 protected:
  // A library folder in the current layout with these settings.
  fs::path library(const fs::path& rel, const std::string& settings) {
    // An absolute rel replaces dir_ here, which is how NearestVersionDecides can pass the full
    // path of an inner library.
    fs::path lib = dir_ / rel;
    fs::create_directories(lib / ".quorvel");
    // Opening truncates the old settings and the temporary stream closes at once, so a second call
    // for the same folder is a complete rewrite.
    std::ofstream(lib / ".quorvel/config.json") << settings;
    return lib;
  }
  fs::path versioned(const fs::path& rel, int v) {
    return library(rel, R"({"library_version": )" + std::to_string(v) + R"(, "default_lang": "en"})");
  }

  test_support::TempDir tmp_{"gate"};
  fs::path dir_ = tmp_.path();
};

// Checks a refusal from both sides: the text a user sees and the as_too_new details a caller can
// branch on. The null check comes before the details are read.
void expect_too_new(const gate::Result& r, const fs::path& lib, std::uint64_t v) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), io::Kind::read_only);
  EXPECT_EQ(r.error().message(),
            lib.string() + " has library_version " + std::to_string(v) + ", newer than this program's 2: it is only read");
  ASSERT_NE(r.error().as_too_new(), nullptr);
  EXPECT_EQ(r.error().as_too_new()->library, lib);
  EXPECT_EQ(r.error().as_too_new()->version, v);
}

TEST_F(GateTest, NewerLibraryRefusesAWriteThreeLevelsDown) {
  fs::path lib = versioned("lib", 3);
  fs::create_directories(lib / "a/b/c");
  fs::path file = lib / "a/b/c/notes.txt";

  auto fd = gate::open_append(file);
  ASSERT_FALSE(fd.has_value());
  expect_too_new(gate::Result(std::unexpected(fd.error())), lib, 3);
  EXPECT_FALSE(fs::exists(file));

  // The library folder itself is inside the library.
  expect_too_new(gate::check(lib), lib, 3);
  // A relative path is walked from the working folder.
  fs::path here = fs::current_path();
  // The working folder is shared by the whole process, so it is put back below for the tests that
  // follow.
  fs::current_path(lib / "a");
  expect_too_new(gate::check("b/c/notes.txt"), lib, 3);
  fs::current_path(here);
}

TEST_F(GateTest, VersionTwoAndNoLibraryLetWritesThrough) {
  fs::path lib = versioned("lib", 2);
  fs::create_directories(lib / "a/b/c");
  auto fd = gate::open_append(lib / "a/b/c/notes.txt");
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  EXPECT_TRUE(fs::exists(lib / "a/b/c/notes.txt"));

  // None of these folders exist yet and no library lies above them, so the check passes on the
  // path alone.
  EXPECT_TRUE(gate::check(dir_ / "elsewhere/x/y").has_value());
  EXPECT_TRUE(gate::create_dir_all(dir_ / "elsewhere/x/y").has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "elsewhere/x/y"));
}

// The walk goes on past settings that hold no version or cannot be read; the nearest version decides.
TEST_F(GateTest, NearestVersionDecides) {
  struct Case {
    const char* name;
    std::string inner;                // settings of the inner library
    std::optional<int> outer;         // version of the enclosing library
    enum { Inner, Outer, Passes } expect;
  };
  // Three outcomes follow one rule. A whole number from 0 up is a version and ends the walk, so
  // inner2-outer3 passes although 3 lies above it. Text, fractions, negative numbers, repeated
  // keys, broken JSON and a version nested deeper do not count, and the walk goes on to the outer
  // folder, or passes when there is none. A whole number of 2^64 or more still refuses.
  const std::vector<Case> cases = {
      {"inner3", R"({"library_version": 3})", std::nullopt, Case::Inner},
      {"inner7-outer2", R"({"library_version": 7})", 2, Case::Inner},
      {"text3", R"({"library_version": "3"})", std::nullopt, Case::Passes},
      {"text3-outer3", R"({"library_version": "3"})", 3, Case::Outer},
      {"broken-outer3", R"({"library_version": 2,)", 3, Case::Outer},
      {"duplicate-outer3", R"({"library_version": 2, "library_version": 2})", 3, Case::Outer},
      {"inner2-outer3", R"({"library_version": 2})", 3, Case::Passes},
      {"inner0-outer3", R"({"library_version": 0})", 3, Case::Passes},
      {"none-outer3", R"({"default_lang": "en"})", 3, Case::Outer},
      {"fraction", R"({"library_version": 3.5})", std::nullopt, Case::Passes},
      {"negative-outer3", R"({"library_version": -3})", 3, Case::Outer},
      {"array-outer3", R"([3])", 3, Case::Outer},
      {"huge", R"({"library_version": 18446744073709551615})", std::nullopt, Case::Inner},
      // Whole numbers past 64 bits are newer still; written as fractions they are no version.
      {"beyond-64-bits", R"({"library_version": 18446744073709551616})", 2, Case::Inner},
      {"far-beyond", R"({"x": [1.5], "library_version": 123456789012345678901234567890})", 2, Case::Inner},
      {"fraction-beyond-outer3", R"({"library_version": 18446744073709551616.0})", 3, Case::Outer},
      {"exponent-outer3", R"({"library_version": 1e30})", 3, Case::Outer},
      {"nested-beyond-outer3", R"({"x": {"library_version": 18446744073709551616}})", 3, Case::Outer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path outer = dir_ / c.name;
    if (c.outer) versioned(c.name, *c.outer);
    fs::path inner = library(outer / "inner", c.inner);
    // m/.quorvel holds no settings, so the walk has to pass through it and go up to inner.
    fs::create_directories(inner / "m/.quorvel");
    auto r = gate::check(inner / "m/.quorvel/state.json");
    switch (c.expect) {
      case Case::Inner:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().as_too_new()->library, inner);
        break;
      case Case::Outer: expect_too_new(r, outer, static_cast<std::uint64_t>(*c.outer)); break;
      case Case::Passes: EXPECT_TRUE(r.has_value()) << r.error().message(); break;
    }
  }
}

TEST_F(GateTest, UnreadableInnerSettingsAreSkipped) {
  fs::path outer = versioned("outer", 3);
  // Settings that are a folder cannot be read as a file.
  fs::path inner = outer / "inner";
  fs::create_directories(inner / ".quorvel/config.json");
  expect_too_new(gate::check(inner / "file"), outer, 3);
}

TEST_F(GateTest, FlatLibraryIsFound) {
  fs::path lib = dir_ / "flat";
  fs::create_directories(lib / "meeting");
  std::ofstream(lib / "config.json") << R"({"library_version": 3})";
  expect_too_new(gate::check(lib / "meeting/meta.json"), lib, 3);
}

TEST_F(GateTest, EveryGatedOperationRefusesAndTouchesNothing) {
  fs::path lib = versioned("lib", 3);
  fs::create_directories(lib / "dir/sub");
  std::ofstream(lib / "dir/file") << "x";
  fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "file") << "y";

  // A rename changes both folders, so it is tried in each direction; a copy leaves its source
  // alone and is refused here only for its destination.
  const std::vector<std::pair<const char*, std::function<gate::Result()>>> ops = {
      {"create_dir_all", [&] { return gate::create_dir_all(lib / "new/deep"); }},
      {"remove_file", [&] { return gate::remove_file(lib / "dir/file"); }},
      {"remove_dir", [&] { return gate::remove_dir(lib / "dir/sub"); }},
      {"remove_dir_all", [&] { return gate::remove_dir_all(lib / "dir"); }},
      {"copy in", [&] { return gate::copy(outside / "file", lib / "dir/copied"); }},
      {"rename out", [&] { return gate::rename(lib / "dir/file", outside / "moved"); }},
      {"rename in", [&] { return gate::rename(outside / "file", lib / "dir/moved"); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    expect_too_new(op(), lib, 3);
  }
  EXPECT_FALSE(fs::exists(lib / "new"));
  EXPECT_TRUE(fs::exists(lib / "dir/file"));
  EXPECT_TRUE(fs::exists(lib / "dir/sub"));
  EXPECT_FALSE(fs::exists(lib / "dir/copied"));
  EXPECT_FALSE(fs::exists(lib / "dir/moved"));
  EXPECT_TRUE(fs::exists(outside / "file"));
  EXPECT_FALSE(fs::exists(outside / "moved"));

  // Only the destination of a copy passes the gate.
  EXPECT_TRUE(gate::copy(lib / "dir/file", outside / "copied").has_value());
  EXPECT_EQ(slurp(outside / "copied"), "x");
}

TEST_F(GateTest, PassedOperationsWorkAndReturnTheirOwnErrors) {
  fs::path lib = versioned("lib", 2);
  ASSERT_TRUE(gate::create_dir_all(lib / "a/b").has_value());
  {
    // The block closes the descriptor before the file is opened again, so abcd shows that the
    // second open appends instead of truncating.
    auto fd = gate::open_append(lib / "a/b/f");
    ASSERT_TRUE(fd.has_value());
    ASSERT_EQ(::write(fd->get(), "ab", 2), 2);
  }
  {
    auto fd = gate::open_append(lib / "a/b/f");
    ASSERT_TRUE(fd.has_value());
    ASSERT_EQ(::write(fd->get(), "cd", 2), 2);
  }
  EXPECT_EQ(slurp(lib / "a/b/f"), "abcd");
  ASSERT_TRUE(gate::copy(lib / "a/b/f", lib / "a/g").has_value());
  std::ofstream(lib / "a/h") << "old";
  ASSERT_TRUE(gate::copy(lib / "a/b/f", lib / "a/h").has_value());
  EXPECT_EQ(slurp(lib / "a/h"), "abcd");
  ASSERT_TRUE(gate::rename(lib / "a/g", lib / "a/b/g").has_value());
  EXPECT_TRUE(fs::exists(lib / "a/b/g"));

  // a/b still holds f and g, so a plain folder removal fails and reports why.
  auto not_empty = gate::remove_dir(lib / "a/b");
  ASSERT_FALSE(not_empty.has_value());
  EXPECT_EQ(not_empty.error().kind(), io::Kind::not_empty);
  ASSERT_TRUE(gate::remove_file(lib / "a/b/g").has_value());
  auto gone = gate::remove_file(lib / "a/b/g");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), io::Kind::not_found);

  ASSERT_TRUE(gate::remove_dir_all(lib / "a").has_value());
  EXPECT_FALSE(fs::exists(lib / "a"));
  // Unlike std::filesystem::remove_all, which returns 0 for a missing path, this reports
  // not_found.
  auto missing = gate::remove_dir_all(lib / "a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), io::Kind::not_found);
  auto missing_from = gate::copy(lib / "nothing", lib / "x");
  ASSERT_FALSE(missing_from.has_value());
  EXPECT_EQ(missing_from.error().kind(), io::Kind::not_found);
}

TEST_F(GateTest, NothingIsCached) {
  fs::path lib = versioned("lib", 2);
  EXPECT_TRUE(gate::check(lib / "f").has_value());
  // Rewritten right after the first check, when the settings are still young; the next check has
  // to read the new version.
  versioned("lib", 4);
  expect_too_new(gate::check(lib / "f"), lib, 4);
}

// Once settings are old enough for their times to show a change, the answer
// for a path is kept: it must still follow a rewrite in place of the same
// size, and settings that appear in a folder nearer the path.
TEST_F(GateTest, KeptAnswerFollowsSettingsChangedLater) {
  fs::path lib = versioned("lib", 2);
  fs::path other = versioned("other", 2);
  fs::create_directories(lib / "meeting");
  fs::create_directories(other / "meeting");
  for (const fs::path& settings : {lib / ".quorvel/config.json", other / ".quorvel/config.json"}) {
    // Polls until io::settled accepts the file's stat, for at most 60 seconds each. Without this
    // wait the answers below might not be old enough to be kept, and the test would prove nothing
    // about them.
    ASSERT_TRUE(test_support::wait_for(
        [&] {
          struct stat st {};
          return ::stat(settings.c_str(), &st) == 0 && io::settled(st);
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100)));
  }
  ASSERT_TRUE(gate::check(lib / "meeting" / "f").has_value());
  ASSERT_TRUE(gate::check(other / "meeting" / "f").has_value());

  // 2 becomes 3, one digit for another, so the size stays the same and cannot give the change
  // away.
  versioned("lib", 3);
  expect_too_new(gate::check(lib / "meeting" / "f"), lib, 3);
  // The other library's own settings stay untouched here; new ones appear in meeting, closer to
  // the path, and take over.
  fs::path nearer = versioned("other/meeting", 3);
  expect_too_new(gate::check(other / "meeting" / "f"), nearer, 3);
}

TEST_F(GateTest, TooNewAndVersionReadOnlyTheFolderItself) {
  fs::path v3 = versioned("v3", 3);
  fs::path v2 = versioned("v2", 2);
  fs::path broken = library("broken", "{");
  fs::path text = library("text", R"({"library_version": "3"})");
  fs::create_directories(v3 / "inside");

  EXPECT_EQ(gate::too_new(v3), std::pair(true, std::optional<std::uint64_t>(3)));
  EXPECT_EQ(gate::too_new(v2), std::pair(false, std::optional<std::uint64_t>(2)));
  EXPECT_EQ(gate::too_new(broken), std::pair(false, std::optional<std::uint64_t>()));
  EXPECT_EQ(gate::too_new(text), std::pair(false, std::optional<std::uint64_t>()));
  // No walk upwards here: inside has no settings of its own, so the 3 in its parent is not
  // reported.
  EXPECT_EQ(gate::too_new(v3 / "inside"), std::pair(false, std::optional<std::uint64_t>()));
  EXPECT_EQ(gate::version(v3), 3u);
  EXPECT_EQ(gate::version(broken), std::nullopt);
  EXPECT_EQ(gate::version(dir_ / "missing"), std::nullopt);
}

// The once-per-process flags are only fresh in a new process image: a forked
// child of this one inherits what earlier tests switched on. So the child
// starts this program again, which does the child's part before any test runs.
constexpr const char* child_env = "QUORVEL_GATE_CHILD";

// Runs in the new process only. The folders one and two hold unreadable settings, so the checks
// meet bad settings several times and across two folders; just one warning may come out. The final
// open_append shows that a write still goes through.
int child_part(const fs::path& dir, bool echo) {
  log::machine::open("test", dir / "app", true);
  // The program's writer of echoed lines, as it installs it at start.
  log::echo::install([](std::string_view text) noexcept { (void)::write(STDERR_FILENO, text.data(), text.size()); });
  // Comes before the first check, as the one warning is used up there.
  if (echo) gate::say_unreadable_settings();
  bool ok = gate::check(dir / "one/a").has_value() && gate::check(dir / "two/b").has_value() &&
            gate::check(dir / "one/c").has_value() && gate::open_append(dir / "one/d").has_value();
  return ok ? 0 : 1;
}

// A static initialiser runs before main, so in the child the work is done and the process gone
// before gtest starts. In an ordinary run the variable is unset and this is just false.
const bool child_done = [] {
  if (const char* dir = std::getenv(child_env)) ::_exit(child_part(dir, std::getenv("QUORVEL_GATE_ECHO") != nullptr));
  return false;
}();

// Runs the child's part in a fresh process, standard error into dir/err; gives its exit code.
int in_fresh_child(const fs::path& dir, bool echo) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Truncated for each run and put in place of descriptor 2, which the program started by execl
    // inherits.
    int fd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::setenv(child_env, dir.c_str(), 1);
    if (echo) ::setenv("QUORVEL_GATE_ECHO", "1", 1);
    ::execl("/proc/self/exe", "gate-child", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 127 means the program could not be started, and -1 that a signal ended it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class GateWarning : public GateTest {
 protected:
  // Sets up two libraries that are unreadable in different ways: one has broken JSON, two has a
  // folder in place of the settings file.
  void SetUp() override {
    GateTest::SetUp();
    fs::create_directories(dir_ / "app");
    library("one", "{ not json");
    fs::create_directories(dir_ / "two/.quorvel/config.json");  // unreadable as a file
  }
  std::string machine_log() const { return slurp(log::machine::dir(dir_ / "app") / "quorvel.log"); }
};

TEST_F(GateWarning, TwoUnreadableSettingsWarnOncePerProcess) {
  ASSERT_EQ(in_fresh_child(dir_, true), 0);
  std::string log = machine_log();
  EXPECT_EQ(count_of(log, "config_unreadable"), 1) << log;
  EXPECT_EQ(count_of(log, "WARN"), 1) << log;
  EXPECT_NE(log.find("WARN test["), std::string::npos) << log;
  // The folder one is checked first, so the single warning gives json as the cause and two adds
  // nothing. The library appears as <library>, not by its path.
  EXPECT_NE(log.find("library config_unreadable file=<library>/config.json cause=json"), std::string::npos) << log;
  std::string err = slurp(dir_ / "err");
  EXPECT_EQ(count_of(err, "config_unreadable"), 1) << err;
  EXPECT_NE(err.find("config_unreadable file=<library>/config.json cause=json"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(dir_ / "one/d"));  // unreadable settings never block a write
}

TEST_F(GateWarning, NoEchoUnlessAsked) {
  ASSERT_EQ(in_fresh_child(dir_, false), 0);
  // The warning still goes to the machine log; only the echo to standard error depends on the
  // switch.
  EXPECT_EQ(count_of(machine_log(), "config_unreadable"), 1);
  EXPECT_EQ(count_of(slurp(dir_ / "err"), "config_unreadable"), 0);
}

}  // namespace
