/*
 * Tests the event log kept for each meeting: where it is placed, what is appended to it, and what
 * happens when the library, the folder or the disk refuses. The fixture builds a library at
 * version 2 with one meeting folder, and a fixed clock lets the tests compare whole lines as exact
 * text. RunLog::open makes the folder and reports failure in its result, while the file appears
 * with the first event. The tests judge events by the file alone, including those that are meant
 * to be lost.
 */
#include "log/run_log.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using core::log::RunLog;
using core::log::Value;
using test_support::slurp;

namespace {

using test_support::FixedClock;
const core::clock::Time nine_fifteen{std::chrono::seconds(1772356502)};  // 2026-03-01T09:15:02Z

class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = root_ / "library";
    fs::create_directories(library_ / ".quorvel");
    set_version(2);
    meeting_ = library_ / "20260301-0915-weekly-k3x9";
    // This meeting keeps meta.json under .quorvel and its log goes there too. The flat layout test
    // has meta.json directly in the meeting folder and expects the log beside it.
    fs::create_directories(meeting_ / ".quorvel");
    std::ofstream(meeting_ / ".quorvel" / "meta.json") << "{}\n";
  }

  // Opening the stream truncates the file, so a test can call this again to change the version of
  // a library that already has an open log.
  void set_version(int v) {
    std::ofstream(library_ / ".quorvel" / "config.json")
        << "{\"library_version\": " << v << ", \"default_lang\": \"en\", \"intelligence\": {\"mode\": \"skill\"}}\n";
  }

  // Declared before root_, which is initialised from it.
  test_support::TempDir tmp_{"runlog"};
  fs::path root_ = tmp_.path();
  fs::path library_, meeting_;
  FixedClock clock_{nine_fifteen};
};

}  // namespace

TEST_F(RunLogTest, OpenMakesTheFolderAndTheFirstEventTheFile) {
  auto log = RunLog::open(meeting_);
  ASSERT_TRUE(log) << log.error().message();
  const fs::path expected = meeting_ / ".quorvel" / "log" / "run.log";
  EXPECT_EQ(log->path(), expected);
  EXPECT_TRUE(fs::is_directory(expected.parent_path()));
  EXPECT_FALSE(fs::exists(expected));

  log->event(clock_, "recording_started", {{"track", Value::code("mic")}, {"rate", Value::count(16000)}});
  log->event(clock_, "segment_sealed", {{"segment", Value::segment("mic-0001.wav")}});
  // The segment number is printed without its leading zeros, so mic-0001.wav becomes mic-1.wav.
  EXPECT_EQ(slurp(expected),
            "2026-03-01T09:15:02Z recording_started track=mic rate=16000\n"
            "2026-03-01T09:15:02Z segment_sealed segment=mic-1.wav\n");
}

TEST_F(RunLogTest, AppendsToWhatIsThere) {
  auto log = RunLog::open(meeting_);
  ASSERT_TRUE(log);
  // open has not made the file yet, so the test creates it here. The empty event name below is
  // written as <rejected>, and its field is kept.
  std::ofstream(log->path()) << "recorder output\n";
  log->event(clock_, "", {{"n", Value::count(1)}});
  EXPECT_EQ(slurp(log->path()), "recorder output\n2026-03-01T09:15:02Z <rejected> n=1\n");
}

TEST_F(RunLogTest, FlatLayoutKeepsTheLogInTheMeetingFolder) {
  auto flat = library_ / "20250101-0800-old-ab12";
  fs::create_directories(flat);
  std::ofstream(flat / "meta.json") << "{}\n";
  auto log = RunLog::open(flat);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->path(), flat / "log" / "run.log");
  EXPECT_TRUE(fs::is_directory(flat / "log"));
}

// The version counts at each step, not just at open: a log opened under version 2 must stop
// writing once the library says 3.
TEST_F(RunLogTest, NewerLibraryRefusesOpenAndEvents) {
  auto earlier = RunLog::open(meeting_);
  ASSERT_TRUE(earlier);
  set_version(3);

  auto other = library_ / "20260302-1000-x-zz99";
  auto refused = RunLog::open(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::io::Kind::read_only);
  EXPECT_NE(refused.error().as_too_new(), nullptr);
  // The refusal comes before any folder is made.
  EXPECT_FALSE(fs::exists(other));

  earlier->event(clock_, "lost", {});
  EXPECT_FALSE(fs::exists(earlier->path()));
}

TEST_F(RunLogTest, FolderThatCannotBeMadeIsAnError) {
  // A regular file now holds the name the folder needs, so the folder cannot be created.
  std::ofstream(meeting_ / ".quorvel" / "log") << "a file where the folder goes\n";
  auto log = RunLog::open(meeting_);
  ASSERT_FALSE(log);
}

TEST_F(RunLogTest, EventThatCannotBeWrittenIsLostSilently) {
  auto log = RunLog::open(meeting_);
  ASSERT_TRUE(log);
  // With its folder gone after open, the event must neither bring the folder back nor fail the
  // caller.
  fs::remove_all(log->path().parent_path());
  log->event(clock_, "lost", {{"n", Value::count(1)}});
  EXPECT_FALSE(fs::exists(log->path()));
}

TEST_F(RunLogTest, FileIsCreatedWithMode0666LessUmask) {
  auto log = RunLog::open(meeting_);
  ASSERT_TRUE(log);
  // Fixed here so the result does not depend on the caller's umask: 0666 without 022 is 0644. It
  // has to surround the event, because that is what creates the file.
  mode_t old = ::umask(022);
  log->event(clock_, "first", {});
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(log->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(RunLogTest, WritersInSeveralProcessesLeaveWholeLines) {
  auto log = RunLog::open(meeting_);
  ASSERT_TRUE(log);
  constexpr int writers = 4, lines = 200;
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      const FixedClock clock(nine_fifteen);
      // Fifty pieces of 12 characters and 49 plus signs make a field of 649 characters, long
      // enough for mixed writes to show.
      std::vector<std::string_view> pad(50, "padding_code");
      for (int i = 0; i < lines; ++i)
        log->event(clock, "tick", {{"w", Value::count(w)}, {"i", Value::count(i)}, {"pad", Value::joined(pad, "+")}});
      // Keeps the child from running the parent's destructors and exit handlers.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::ifstream in(log->path());
  std::string line;
  std::set<std::pair<int, int>> seen;
  const std::string pad = Value::joined(std::vector<std::string_view>(50, "padding_code"), "+").render();
  while (std::getline(in, line)) {
    int w = -1, i = -1;
    // %7s stores at most seven characters and a terminating zero, which just fits.
    char tail[8] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "2026-03-01T09:15:02Z tick w=%d i=%d pad=%7s", &w, &i, tail), 3) << line;
    // The scan reads only the start of the padding; this shows that the line is whole to its end.
    EXPECT_TRUE(line.ends_with(" pad=" + pad)) << line;
    seen.insert({w, i});
  }
  // 4 writers times 200 lines: 800 different pairs mean that no event was lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(writers * lines));
}

// A full disk, as the file size limit makes it: an event cut short is taken
// back off, so the next one is never glued onto half a line.
TEST_F(RunLogTest, AnEventCutShortLeavesNoPartLine) {
  auto log = RunLog::open(meeting_);
  ASSERT_TRUE(log);
  log->event(clock_, "step", {{"detail", Value::code("sealing")}});
  const std::string before = slurp(log->path());
  // The size limit applies to a whole process, so it is set in a child and the parent can go on
  // writing.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Only ten more bytes fit, which is the date "2026-03-01" of the next line. SIGXFSZ is ignored
    // above so that the write past the limit fails instead of killing the child.
    rlimit limit{static_cast<rlim_t>(before.size() + 10), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(1);
    log->event(clock_, "step", {{"detail", Value::code("recognising")}});
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(log->path()), before);
  // The parent has no limit, and its event must start on a fresh line right after the first one.
  log->event(clock_, "step", {{"detail", Value::code("writing")}});
  EXPECT_EQ(slurp(log->path()), before + "2026-03-01T09:15:02Z step detail=writing\n");
}
