/*
 * Checks the machine log: how a line is laid out and capped, when debug lines are written, and
 * what a failing process leaves behind. Layout and capping go through a Writer directly, with a
 * fixed time so that the text can be predicted. The process-wide functions keep their state once
 * opened, and a failure ends the process, so those cases run in a forked child; the parent then
 * looks at the log file, the wait status and, where it matters, the child's standard error. The
 * content of the panic line is also tested without failing, from stack frames made by hand.
 */
#include "log/machine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/echo.hpp"
#include "models/known_names.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace core::log::machine {
// Makes the writer believe its debug-until reading is older than the refresh period.
struct WriterAccess {
  // The cached answer stays as it is and only the moment of its reading moves back, so the next
  // check goes to the file again without the test having to wait.
  static void age_debug_cache(Writer& w) { w.debug_read_at_ = std::chrono::steady_clock::now() - 11s; }
};
}  // namespace core::log::machine

// Failing places named in the panic lines; exported so that the loader can name them.
namespace machine_test_failures {
// noinline keeps this a stack frame of its own, whose name the tests look for in f1. The constant
// below finds this call as __LINE__ - 1, so the two lines must stay next to each other.
[[gnu::noinline]] void fail_with_panic() { core::log::machine::panic("boom"); }
constexpr int panic_call_line = __LINE__ - 1;
[[gnu::noinline]] void fail_with_terminate() {
  std::terminate();
}
[[gnu::noinline]] void throw_escaped() { throw std::runtime_error("escaped"); }
// An exception that would leave a noexcept function ends in std::terminate. The throw sits one
// call deeper, and the test expects that frame, throw_escaped, as f1.
[[gnu::noinline]] void fail_by_throwing() noexcept { throw_escaped(); }
}  // namespace machine_test_failures

namespace {

using core::log::Fields;
using core::log::Value;
namespace machine = core::log::machine;
using machine::Level;
using machine::Writer;

// The milliseconds begin with a zero, so the layout tests also check that .047 keeps its three
// digits.
const auto fixed_time = *core::clock::parse_rfc3339("2026-03-01T09:15:02.047Z");

using test_support::slurp;
using test_support::spill;

// A newline at the very end starts no further line, so the size of the result is the number of log
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class MachineLog : public ::testing::Test {
 protected:
  fs::path log_path() const { return machine::dir(app_) / "quorvel.log"; }
  std::string log_text() const { return slurp(log_path()); }

  // Runs `body` in a child process with its standard error in a file; gives the wait status.
  int in_child(const std::function<void()>& body, std::string* err = nullptr) {
    const auto err_path = root_ / "child-stderr";
    pid_t pid = ::fork();
    // The child works on a copy of memory: a writer opened in `body` does not exist for the
    // parent. Only files and the wait status come back, so a gtest check inside `body` would go
    // unnoticed.
    if (pid == 0) {
      const rlimit no_core{0, 0};  // the failing children leave no core files behind
      ::setrlimit(RLIMIT_CORE, &no_core);
      // O_TRUNC drops what an earlier child wrote, since tests that fork in a loop use this one
      // path again.
      int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
      body();
      // Leaves at once: the child is a copy of the test runner and must not go on to the other
      // tests or write out buffers it inherited.
      _exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read only after waitpid, when the child has ended and written all it is going to write.
    if (err) *err = slurp(err_path);
    return status;
  }

  // Must stay the first of the three, because root_ and app_ are initialised from it in the order
  // of declaration.
  test_support::TempHome tmp_{"machine-log"};
  fs::path root_ = tmp_.path();
  fs::path app_ = tmp_.app();
};

// Fields whose " key=value" chunks add up to exactly `bytes` (at least 6); the values live in `store`.
Fields filler(std::size_t bytes, std::deque<std::string>& store, std::size_t chunk = 37) {
  Fields out;
  std::size_t n = 0;
  auto add = [&](std::size_t len) {  // " kNN=" is 5 bytes
    // push_back on a deque leaves references to earlier elements valid, so fields that view these
    // strings stay good while more are added. A vector would move the strings when it grows.
    store.push_back(std::string(len - 5, 'a'));
    // Two digits keep the prefix at 5 bytes up to k99; a three-digit number would make a chunk one
    // byte longer than asked for.
    store.push_back(fmt::format("k{:02}", n++));
    const std::string& value = store[store.size() - 2];
    out.emplace_back(store.back(), Value::code(value));
  };
  // Full chunks are taken only while more than 69 bytes will remain, so the rest can always be
  // split into chunks long enough to hold a value and no longer than 69. With 200 bytes, three
  // chunks of 37 leave 89, which then become 49 and 40.
  while (bytes > chunk + 69) {
    add(chunk);
    bytes -= chunk;
  }
  if (bytes > 69) {
    add(bytes - 40);
    bytes = 40;
  }
  add(bytes);
  return out;
}

// ---- the line and its cap ----

TEST_F(MachineLog, LineLayout) {
  Writer w(app_, "cli");
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(w.format(Level::Warn, "lock", "taken_over", {{"pid", Value::count(12)}, {"cause", Value::code("lock.expired")}},
                     fixed_time),
            "2026-03-01T09:15:02.047Z WARN cli[" + pid + "] lock taken_over pid=12 cause=lock.expired\n");
  EXPECT_EQ(w.format(Level::Debug, "main", "start", {}, fixed_time),
            "2026-03-01T09:15:02.047Z DEBUG cli[" + pid + "] main start\n");
}

TEST_F(MachineLog, CapLeavesOutFieldsFromTheEnd) {
  Writer w(app_, "cli");
  // The length of the head without its newline is measured and not written down, because the
  // number of digits in the pid varies.
  const std::size_t base = w.format(Level::Info, "main", "e", {}, fixed_time).size() - 1;
  struct Case {
    const char* name;
    std::size_t length;       // the whole line without its newline, before any cut
    std::size_t last_chunk;   // bytes of the last field's " key=value"
    std::size_t expect_cut;
  };
  // A line may hold 1024 bytes with its newline, so 1023 of text. In the second case dropping 37
  // of 1024 leaves 987, and " cut=1" makes 993, which fits. In the third, dropping 6 leaves 1018
  // and the 6 bytes of the marker bring it back to 1024, one too many, so a second field has to
  // go.
  const Case cases[] = {
      {"exactly 1023 bytes stays whole", 1023, 37, 0},
      {"1024 bytes loses the last field", 1024, 37, 1},
      {"the cut marker itself can push out one more", 1024, 6, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<std::string> store;
    Fields fields = filler(c.length - base - c.last_chunk, store);
    Fields last = filler(c.last_chunk, store);
    // filler starts again at k00, and a repeated key is written only once, so without a new name
    // this field would vanish and spoil the count.
    last[0].first = "zzz";  // distinct from the others, same width
    fields.push_back(last[0]);
    const std::string line = w.format(Level::Info, "main", "e", fields, fixed_time);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_LE(line.size(), 1024u);
    if (c.expect_cut == 0) {
      EXPECT_EQ(line.size(), 1024u);
      EXPECT_EQ(line.find(" cut="), std::string::npos);
    } else {
      EXPECT_TRUE(line.ends_with(" cut=" + std::to_string(c.expect_cut) + "\n")) << line;
      // The kept fields are the leading ones, whole.
      const std::size_t kept = fields.size() - c.expect_cut;
      const std::string& last_kept_key = std::string(fields[kept - 1].first);
      EXPECT_NE(line.find(" " + last_kept_key + "="), std::string::npos);
      EXPECT_EQ(line.find(" " + std::string(fields[kept].first) + "="), std::string::npos);
    }
  }
}

TEST_F(MachineLog, TooLongWithoutFieldsIsCutAtACharacterBoundary) {
  // The head before the process name is 30 bytes; each "é" is 2 bytes.
  struct Case {
    std::size_t ascii_prefix;
    std::size_t expect_bytes;
  };
  // With no prefix, 30 + 2 * 496 is 1022, and one more character would pass 1023, so a byte stays
  // unused. One ASCII byte shifts the characters along, and 31 + 2 * 496 fills all 1023.
  for (const auto& c : {Case{0, 1022}, Case{1, 1023}}) {
    SCOPED_TRACE(c.ascii_prefix);
    std::string name(c.ascii_prefix, 'x');
    // 600 characters are 1200 bytes, so the process name alone is longer than a whole line may be.
    for (int i = 0; i < 600; ++i) name += "\xC3\xA9";
    Writer w(app_, name);
    const std::string line = w.format(Level::Info, "main", "e", {{"k", Value::count(1)}}, fixed_time);
    ASSERT_EQ(line.back(), '\n');
    const std::string text = line.substr(0, line.size() - 1);
    EXPECT_EQ(text.size(), c.expect_bytes);
    // Ending in a whole "é" also shows that neither the field nor a cut marker was put after the
    // shortened text.
    EXPECT_TRUE(text.ends_with("\xC3\xA9")) << "a character was split";
  }
}

TEST_F(MachineLog, UnsafeNamesAreRejected) {
  Writer w(app_, "cli");
  const std::string long_event(65, 'e');
  struct Case {
    std::string_view target, event, key;
    std::string_view expect;
  };
  // A name that is empty, longer than 64 bytes, or holds a space or a tab is replaced on its own,
  // and the rest of the line stays. The last case is exactly 64 bytes and passes, so its line
  // still ends in the event's own `e`.
  const Case cases[] = {
      {"lo ck", "ev", "k", "] <rejected> ev k=1\n"},
      {"lock", long_event, "k", "] lock <rejected> k=1\n"},
      {"lock", "ev", "a\tb", "] lock ev <rejected>=1\n"},
      {"", "", "", "] <rejected> <rejected> <rejected>=1\n"},
      {"lock", std::string_view(long_event).substr(0, 64), "k", "e k=1\n"},
  };
  for (const auto& c : cases) {
    const std::string line = w.format(Level::Info, c.target, c.event, {{c.key, Value::count(1)}}, fixed_time);
    EXPECT_TRUE(line.ends_with(c.expect)) << line;
  }
}

TEST_F(MachineLog, RepeatedKeyIsWrittenOnceAndNotCounted) {
  Writer w(app_, "cli");
  // The first value, meta.json, stays in its place. No cut= follows, because the repeat was not
  // dropped for lack of room.
  const std::string line = w.format(
      Level::Error, "io", "failed",
      {{"file", core::models::known_names::file_value("meta.json")},
       {"errno", Value::errno_value(2)},
       {"file", core::models::known_names::file_value("state.json")}},
      fixed_time);
  EXPECT_TRUE(line.ends_with(" io failed file=meta.json errno=2\n")) << line;
}

// ---- writing to the file ----

TEST_F(MachineLog, WritingCreatesTheLogsFolderButNotTheAppData) {
  // With an empty mask the modes checked below are the ones the writer asks for; a mask of 022
  // would turn 0666 into 0644. The mask belongs to the whole process, so it is put back before the
  // checks.
  const mode_t old = ::umask(0);
  Writer w(app_, "cli");
  w.line(Level::Info, "main", "one", {});
  w.line(Level::Error, "main", "two", {{"n", Value::count(2)}});
  ::umask(old);

  const auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" INFO cli[" + std::to_string(::getpid()) + "] main one"));
  EXPECT_TRUE(lines[1].ends_with(" main two n=2"));
  EXPECT_EQ(fs::status(log_path()).permissions(), fs::perms(0666));
  EXPECT_EQ(fs::status(machine::dir(app_)).permissions(), fs::perms(0777));

  // Here the app-data folder itself does not exist. The line is lost without an exception, and the
  // writer does not create the folder to save it.
  Writer lost(root_ / "missing", "cli");
  lost.line(Level::Error, "main", "lost", {});
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// ---- the debug window ----

TEST_F(MachineLog, SetAndClearDebug) {
  // The fraction is cut off and not rounded: 05.999 is stored as 05, and that is also what is read
  // back.
  const auto until = *core::clock::parse_rfc3339("2030-01-02T03:04:05.999Z");
  ASSERT_TRUE(machine::set_debug_until(app_, until));
  EXPECT_EQ(slurp(machine::dir(app_) / "debug-until"), "2030-01-02T03:04:05Z\n");
  EXPECT_EQ(machine::debug_until(app_), *core::clock::parse_rfc3339("2030-01-02T03:04:05Z"));
  // Only the file itself stays: no temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(machine::dir(app_)), fs::directory_iterator()), 1);

  ASSERT_TRUE(machine::clear_debug(app_));
  EXPECT_FALSE(fs::exists(machine::dir(app_) / "debug-until"));
  EXPECT_EQ(machine::debug_until(app_), std::nullopt);
  EXPECT_TRUE(machine::clear_debug(app_)) << "a file already gone is success";
}

TEST_F(MachineLog, SetDebugMakesTheLogsFolderWithItsParents) {
  // Neither of the two folders exists. Setting the window creates them, unlike writing a line,
  // which gives up when the app-data folder is missing.
  const auto deep = root_ / "not" / "yet";
  ASSERT_TRUE(machine::set_debug_until(deep, core::clock::system().now() + 1h));
  EXPECT_TRUE(machine::debug_until(deep).has_value());
}

TEST_F(MachineLog, SetDebugFailures) {
  // The app-data folder is a file: the logs folder cannot be made.
  spill(root_ / "plain", "x");
  EXPECT_FALSE(machine::set_debug_until(root_ / "plain", fixed_time));

  // debug-until is a folder that is not empty: the rename fails and the temporary goes.
  fs::create_directories(machine::dir(app_) / "debug-until" / "inside");
  auto r = machine::set_debug_until(app_, fixed_time);
  ASSERT_FALSE(r);
  // The temporary carries the pid in its name; after a failed rename it must be gone, or failed
  // attempts would leave files behind.
  EXPECT_FALSE(fs::exists(machine::dir(app_) / (".debug-until." + std::to_string(::getpid()))));
  EXPECT_FALSE(machine::clear_debug(app_)) << "a folder in its place is not removable";
}

TEST_F(MachineLog, DebugUntilReadsAnyRfc3339Time) {
  fs::create_directories(machine::dir(app_));
  const auto file = machine::dir(app_) / "debug-until";
  struct Case {
    const char* text;
    std::optional<const char*> expect;
  };
  // Blanks around the time are ignored and the offset is applied, so 05:04:05.5+02:00 is
  // 03:04:05.5Z, fraction included. Text that is no time, an empty file and a date without a time
  // all count as no window, just like a missing file.
  const Case cases[] = {
      {"2030-01-02T03:04:05Z\n", "2030-01-02T03:04:05Z"},
      {" \t2030-01-02T05:04:05.5+02:00 \n\n", "2030-01-02T03:04:05.5Z"},
      {"tomorrow\n", std::nullopt},
      {"", std::nullopt},
      {"2030-01-02\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    spill(file, c.text);
    auto got = machine::debug_until(app_);
    if (c.expect) {
      EXPECT_EQ(got, core::clock::parse_rfc3339(*c.expect));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
  fs::remove(file);
  EXPECT_EQ(machine::debug_until(app_), std::nullopt);
}

TEST_F(MachineLog, DebugLinesOnlyInsideTheWindow) {
  const auto now = core::clock::system().now();
  {
    // Each step makes its own writer, because a writer keeps its reading for a while: this one
    // could still answer no after the window has been opened.
    Writer w(app_, "cli");
    EXPECT_FALSE(w.enabled(Level::Debug));
    EXPECT_TRUE(w.enabled(Level::Info));
    EXPECT_TRUE(w.enabled(Level::Warn));
    EXPECT_TRUE(w.enabled(Level::Error));
  }
  ASSERT_TRUE(machine::set_debug_until(app_, now - 1s));
  EXPECT_FALSE(Writer(app_, "cli").enabled(Level::Debug)) << "a time in the past is off";

  ASSERT_TRUE(machine::set_debug_until(app_, now + 1h));
  // Its first reading falls inside the open window, and that is the answer it goes on using after
  // clear_debug.
  Writer w(app_, "cli");
  w.line(Level::Debug, "main", "shown", {});
  ASSERT_TRUE(machine::clear_debug(app_));
  // Within the refresh period the writer keeps its last reading...
  w.line(Level::Debug, "main", "cached", {});
  // ...and drops debug lines once it reads the file again.
  machine::WriterAccess::age_debug_cache(w);
  w.line(Level::Debug, "main", "hidden", {});
  EXPECT_FALSE(w.enabled(Level::Debug));

  const auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" DEBUG cli[" + std::to_string(::getpid()) + "] main shown"));
  EXPECT_TRUE(lines[1].ends_with(" main cached"));
}

// ---- the process's writer (each case in its own process) ----

TEST_F(MachineLog, NothingIsLoggedBeforeOpen) {
  // Calls made before open() are dropped without a trace: not even the logs folder is created.
  int status = in_child([&] {
    machine::command("stop");
    machine::info("main", "early");
    machine::error("main", "early");
    machine::line(Level::Warn, "main", "early");
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(fs::exists(machine::dir(app_)));
}

TEST_F(MachineLog, OpenWritesStartOnceAndOnlyWithDebugOn) {
  // The start line is itself a debug line, so it needs an open window to be seen.
  ASSERT_TRUE(machine::set_debug_until(app_, core::clock::system().now() + 1h));
  int status = in_child([&] {
    machine::open("cli", app_, false);
    machine::open("other", app_, false);
    machine::info("main", "after");
  });
  ASSERT_TRUE(WIFEXITED(status));
  const auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" DEBUG cli["), std::string::npos);
  EXPECT_TRUE(lines[0].ends_with("] main start"));
  EXPECT_NE(lines[1].find(" INFO cli["), std::string::npos) << "the first open's name stays";

  ASSERT_TRUE(machine::clear_debug(app_));
  // Removes the first child's lines, so that the count below covers the second child alone.
  fs::remove(log_path());
  status = in_child([&] {
    machine::open("cli", app_, false);
    machine::info("main", "after");
  });
  ASSERT_TRUE(WIFEXITED(status));
  const auto quiet = lines_of(log_text());
  ASSERT_EQ(quiet.size(), 1u) << "no start line while debug logging is off";
  EXPECT_TRUE(quiet[0].ends_with("] main after"));
}

TEST_F(MachineLog, WarnAndErrorCarryTheCommand) {
  ASSERT_TRUE(machine::set_debug_until(app_, core::clock::system().now() + 1h));
  int status = in_child([&] {
    machine::open("cli", app_, false);
    machine::command("stop");
    // The first command given stays, so the lines below carry cmd=stop and not cmd=start.
    machine::command("start");
    machine::warn("lock", "w", {{"n", Value::count(1)}});
    machine::error("lock", "e");
    // line() writes the fields as given, even at Error. Had it put cmd=stop in front, as error()
    // does, the repeated key would have been dropped and `mine` lost.
    machine::line(Level::Error, "lock", "own", {{"n", Value::count(1)}, {"cmd", Value::code("mine")}});
    machine::info("lock", "i", {{"n", Value::count(1)}});
    machine::debug("lock", "d");
    machine::line(Level::Info, "lock", "li");
  });
  ASSERT_TRUE(WIFEXITED(status));
  const auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(lines[0].ends_with("] main start"));
  EXPECT_NE(lines[1].find(" WARN cli["), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("] lock w cmd=stop n=1")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("] lock e cmd=stop")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with("] lock own n=1 cmd=mine")) << lines[3];
  EXPECT_TRUE(lines[4].ends_with("] lock i n=1")) << lines[4];
  EXPECT_TRUE(lines[5].ends_with("] lock d")) << lines[5];
  EXPECT_TRUE(lines[6].ends_with("] lock li")) << lines[6];
}

// ---- the panic line ----

std::string field_value(const std::string& line, const std::string& key) {
  // The leading space and the `=` belong to the search, so that `f1` does not find `f10` or the
  // end of a longer key.
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 2;
  // For the last field find() gives npos; the length is then far too large, and substr stops at
  // the end of the line.
  return line.substr(start, line.find(' ', start) - start);
}

TEST_F(MachineLog, FailureWritesThePanicLine) {
  const int panic_line = machine_test_failures::panic_call_line;
  const std::string own_message = fmt::format("panicked at core/tests/log/machine_test.cpp:{}: boom", panic_line);
  struct Case {
    const char* name;
    void (*fail)();
    bool quiet;
    std::string crate;
    int line;
    std::string f1;          // part of the first frame
    const char* stderr_has;  // nullptr: standard error stays empty
    bool writer = true;      // the program's echo writer is installed
  };
  const Case cases[] = {
      {"own panic, quiet", machine_test_failures::fail_with_panic, true, "core", panic_line, "fail_with_panic", nullptr},
      {"own panic", machine_test_failures::fail_with_panic, false, "core", panic_line, "fail_with_panic",
       own_message.c_str()},
      {"terminate, quiet", machine_test_failures::fail_with_terminate, true, "other", 0, "fail_with_terminate", nullptr},
      {"escaping exception", [] { machine_test_failures::fail_by_throwing(); }, false, "other", 0, "throw_escaped",
       "escaped"},
      // The notice goes through the program's writer: the core itself prints nothing.
      {"own panic, no writer", machine_test_failures::fail_with_panic, false, "core", panic_line, "fail_with_panic",
       nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting without a log makes the single line below the one this failure wrote.
    fs::remove(log_path());
    std::string err;
    int status = in_child(
        [&] {
          // Installed inside the child, so it does not carry over into the case that must run
          // without a writer.
          if (c.writer)
            core::log::echo::install(
                [](std::string_view text) noexcept { (void)::write(STDERR_FILENO, text.data(), text.size()); });
          machine::open("run", app_, c.quiet);
          machine::command("run");
          c.fail();
        },
        &err);
    // The process must still die of SIGABRT: the hook adds a line and does not turn the failure
    // into an ordinary exit.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    if (c.stderr_has) {
      EXPECT_NE(err.find(c.stderr_has), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }

    const auto lines = lines_of(log_text());
    // open() adds no start line here because no debug window is set, which leaves the panic line
    // alone.
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_NE(line.find(" ERROR run["), std::string::npos) << line;
    EXPECT_NE(line.find("] main panic cmd=run crate=" + c.crate + " line=" + std::to_string(c.line) + " f1="),
              std::string::npos)
        << line;
    EXPECT_NE(field_value(line, "f1").find(c.f1), std::string::npos) << line;
    // The whole line is searched, not just f1: the frames of the hook, of std::terminate and of
    // the C++ runtime must not turn up further down either.
    EXPECT_EQ(line.find("core::log::machine"), std::string::npos) << line;
    EXPECT_EQ(line.find("std::terminate"), std::string::npos) << line;
    EXPECT_EQ(line.find("__terminate"), std::string::npos) << line;
    EXPECT_EQ(line.find("__cxa"), std::string::npos) << line;
    // 1023 and not 1024, because lines_of has taken the newline away.
    EXPECT_LE(line.size(), 1023u);
  }
}

TEST_F(MachineLog, SecondOpenInstallsNoSecondHook) {
  std::string err;
  int status = in_child(
      [&] {
        machine::open("cli", app_, false);
        // If this call took effect, there would be a second panic line, or its `quiet` would
        // silence the runtime's message.
        machine::open("cli", app_, true);
        machine_test_failures::fail_with_terminate();
      },
      &err);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The first hook, not quiet, ran the runtime's own handler after its line.
  EXPECT_NE(err.find("terminate called"), std::string::npos) << err;
  EXPECT_EQ(lines_of(log_text()).size(), 1u);
}

// ---- what the panic line is made of ----

using machine::StackFrame;

TEST(PanicFrames, MachineryIsDroppedFromTheFront) {
  const StackFrame capture{"core::log::machine::capture_stack()", "/x/prog", 0x10};
  const StackFrame hook{"core::log::machine::detail::on_terminate()", "/x/prog", 0x20};
  const StackFrame user{"app::run(int)", "/x/prog", 0x30};
  const StackFrame outer{"main", "/x/prog", 0x40};
  const StackFrame unnamed_runtime{"", "/usr/lib/x86_64-linux-gnu/libgcc_s.so.1", 0x1f2e};
  struct Case {
    const char* name;
    std::vector<StackFrame> frames;
    std::vector<std::string> expect;
  };
  // Frames go from the front up to the last one of the failure machinery, so the unnamed libgcc
  // frame in the third case goes too, standing between named ones. Library frames behind the
  // program's own stay, as std::thread::_M_run shows. An unnamed frame becomes the image's file
  // name and a hexadecimal offset, quorvel+0xbeef; with no image either, or with a symbol that
  // holds `=`, it becomes `?`.
  const Case cases[] = {
      {"terminate",
       {capture, hook, {"__cxxabiv1::__terminate(void (*)())", "/l/libstdc++.so.6", 1},
        {"std::terminate()", "/l/libstdc++.so.6", 2}, user, outer},
       {"app::run(int)", "main"}},
      {"own panic", {capture, {"core::log::machine::panic(std::basic_string_view<char>, std::source_location)", "/x/prog", 3}, user},
       {"app::run(int)"}},
      {"unwinder frames without names stay inside the run",
       {hook, {"__cxa_call_terminate", "/l/libstdc++.so.6", 4}, unnamed_runtime,
        {"_Unwind_RaiseException", "/l/libgcc_s.so.1", 5}, {"__cxa_throw", "/l/libstdc++.so.6", 6}, user},
       {"app::run(int)"}},
      {"no failure entry: leading library and module frames go",
       {{"std::vector<int>::at(unsigned long)", "/x/prog", 7}, user, {"std::thread::_M_run()", "/x/prog", 8}},
       {"app::run(int)", "std::thread::_M_run()"}},
      {"an unnamed frame is named by its image and offset", {capture, {"", "/x/bin/quorvel", 0xbeef}, outer},
       {"quorvel+0xbeef", "main"}},
      {"a frame the loader does not know", {hook, {"", "", 0}}, {"?"}},
      {"a symbol outside the allowed characters", {hook, {"app::operator=(int)", "/x/prog", 9}}, {"?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fields fields = machine::panic_fields("core", 12, c.frames);
    // Two more than the frames: crate and line come first, and the frames are numbered from f1.
    ASSERT_EQ(fields.size(), c.expect.size() + 2);
    EXPECT_EQ(fields[0].first, "crate");
    EXPECT_EQ(fields[0].second.render(), "core");
    EXPECT_EQ(fields[1].first, "line");
    EXPECT_EQ(fields[1].second.render(), "12");
    for (std::size_t i = 0; i < c.expect.size(); ++i) {
      EXPECT_EQ(fields[i + 2].first, "f" + std::to_string(i + 1));
      // The expected name goes through Value::frame as well, so the comparison is about which
      // frames are kept and not about how a name is written.
      EXPECT_EQ(fields[i + 2].second.render(), Value::frame(c.expect[i]).render());
    }
  }
}

TEST(PanicFrames, AtMostFortyFrames) {
  std::vector<StackFrame> frames{{"core::log::machine::capture_stack()", "/x/prog", 1}};
  // Ten more than are kept. The capture frame is dropped before counting, so f1 is level0 and f40
  // is level39; were it counted, f40 would be level38. The total of 42 includes crate and line.
  for (int i = 0; i < 50; ++i) frames.push_back({"app::level" + std::to_string(i) + "()", "/x/prog", 2});
  const Fields fields = machine::panic_fields("other", 0, frames);
  ASSERT_EQ(fields.size(), 42u);
  EXPECT_EQ(fields.back().first, "f40");
  EXPECT_EQ(fields.back().second.render(), "app::level39()");
}

TEST(PanicFrames, CaptureNamesOurOwnFrames) {
  const auto frames = machine::capture_stack();
  // A sanitizer's wrapper of backtrace may come first.
  std::size_t own = 0;
  while (own < frames.size() && !frames[own].symbol.starts_with("core::log::machine::capture_stack")) ++own;
  // Room for one wrapper frame and no more; the check also fails when the symbol was not found at
  // all, since `own` then equals the number of frames.
  ASSERT_LT(own, 2u);
  // machinery_end is the index of the first frame to keep, so it must be the one right after
  // capture_stack: the test's own frame counts as program code.
  EXPECT_EQ(machine::machinery_end(frames), own + 1);
}

TEST(PanicFrames, CrateOfTheSourceFile) {
  struct Case {
    std::string file;
    std::string_view expect;
  };
  // The first case uses this file's path as the compiler gives it. Where a path holds both names,
  // as in quorvel/core/src, the one nearer the file counts. A folder called core is not enough by
  // itself: tests/core/x.cpp is `other`.
  const Case cases[] = {
      {std::source_location::current().file_name(), "core"},
      {"core/src/contract/lock.cpp", "core"},
      {"quorvel/src/main.cpp", "quorvel"},
      {"./core/src/x.cpp", "core"},
      {"tests/core/x.cpp", "other"},
      {"/elsewhere/checkout/quorvel/src/cli/run.cpp", "quorvel"},
      {"/home/ann/quorvel/core/src/clock.cpp", "core"},
      {"/usr/include/c++/12/bits/stl_vector.h", "other"},
      {"", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(machine::crate_of(c.file), c.expect) << c.file;
}

}  // namespace
