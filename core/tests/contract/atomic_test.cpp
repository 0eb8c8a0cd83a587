/*
 * Exercises atomic replacement, line appending, line reading and file locks against real files in
 * a temporary folder. Several tests inspect the folder as well as the result, since a leftover
 * temporary or a changed old file matters as much as an error. Failures that need a process-wide
 * limit, and locking between processes, run in forked children that report through exit codes.
 * Temporary names come from a counter and the sweep runs once for a destination, both per process,
 * so tests predict names from a probe and use paths under their own folder.
 */
#include "contract/atomic.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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

#include "contract/caps.hpp"
#include "support/children.hpp"

#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace atomic = core::contract::atomic;
using test_support::slurp;
using test_support::spill;

class AtomicFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVEL_CLOUD_WAIT_S", "0", 1);
  }

  // Sets both times to now minus the given seconds; a negative value lands in the future. The link
  // itself is aged, not its target, which lets a dangling link be given an age.
  static void age(const fs::path& p, std::int64_t seconds) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static void io_append(const fs::path& p, std::string_view text) {
    core::io::Fd fd(::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666));
    (void)!::write(fd.get(), text.data(), text.size());
  }
  static bool has_temp(const fs::path& folder) {
    for (const auto& n : names(folder))
      if (n.find(".tmp-") != std::string::npos) return true;
    return false;
  }
  // A library whose settings are newer than this build.
  fs::path newer_library() {
    const fs::path lib = root_ / "lib";
    fs::create_directories(lib / ".quorvel");
    spill(lib / ".quorvel" / "config.json", R"({"library_version": 3, "default_lang": "en"})");
    return lib;
  }

  test_support::TempHome tmp_{"atomic"};
  fs::path root_ = tmp_.path();
};

TEST_F(AtomicFiles, WriteCreatesFoldersAndEndsTextWithNewline) {
  struct Case {
    std::string_view text, stored;
  };
  int i = 0;
  for (const Case c : {Case{"abc", "abc\n"}, Case{"abc\n", "abc\n"}, Case{"", "\n"}}) {
    // A new number for each case gives a path whose two parent folders do not exist yet.
    const fs::path p = root_ / fmt::format("new{}", i++) / "deeper" / "state.json";
    ASSERT_TRUE(atomic::write_atomic_str(p, c.text).has_value()) << c.text;
    EXPECT_EQ(slurp(p), c.stored);
    EXPECT_FALSE(has_temp(p.parent_path()));
  }
  // Bytes are written as given, and a second write replaces the first.
  const fs::path p = root_ / "raw.bin";
  // The explicit length of 3 carries the zero byte; a view made from the bare literal would end
  // after the a.
  ASSERT_TRUE(atomic::write_atomic(p, std::string_view("a\0b", 3)).has_value());
  ASSERT_TRUE(atomic::write_atomic(p, "second").has_value());
  EXPECT_EQ(slurp(p), "second");
}

TEST_F(AtomicFiles, TempNamesCountPerProcess) {
  const fs::path a = atomic::tmp_path(root_ / "state.json");
  const fs::path b = atomic::tmp_path(root_ / "state.json");
  const std::string prefix = fmt::format("state.json.tmp-{}-", ::getpid());
  ASSERT_TRUE(a.filename().string().starts_with(prefix));
  ASSERT_EQ(a.parent_path(), root_);
  // The number after the prefix is the counter, so with a at 4 the next name has to end in 5.
  const auto n = std::stoull(a.filename().string().substr(prefix.size()));
  EXPECT_EQ(b.filename().string(), prefix + std::to_string(n + 1));
  // A path ending in a slash has an empty file name, and unnamed stands in for it.
  EXPECT_TRUE(atomic::tmp_path(root_ / "dir/").filename().string().starts_with("unnamed.tmp-"));
}

TEST_F(AtomicFiles, FailedRenameLeavesDestinationAndNoTemporary) {
  const fs::path dest = root_ / "state.json";
  // A folder holding a file cannot be replaced by renaming a file over it, so the failure comes at
  // the last step, after the temporary was written.
  fs::create_directories(dest);
  spill(dest / "inside", "keep");
  auto r = atomic::write_atomic(dest, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().os_errno().has_value());
  EXPECT_TRUE(fs::is_directory(dest));
  EXPECT_EQ(slurp(dest / "inside"), "keep");
  EXPECT_EQ(names(root_), (std::vector<std::string>{"app", "home", "state.json"}));
}

TEST_F(AtomicFiles, FailedWriteLeavesOldFileAndNoTemporary) {
  // A file-size limit makes the write itself fail, as a full disk would.
  const fs::path dest = root_ / "state.json";
  spill(dest, "old\n");
  // The limit holds for a whole process and a lowered hard limit cannot be raised again by an
  // ordinary one, so it is set in a child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 8192 bytes do not fit under 1024. With SIGXFSZ ignored the write returns an error; by
    // default the signal would kill the child before any clean-up could be seen.
    rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = atomic::write_atomic(dest, std::string(8192, 'x'));
    // Each exit code names the check that failed. _exit also keeps the child from running the
    // fixture's destructors and the remaining tests.
    if (r.has_value()) _exit(1);
    if (slurp(dest) != "old\n") _exit(2);
    if (has_temp(root_)) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(AtomicFiles, PlantedLinkAtTemporaryNameIsNeverFollowed) {
  const fs::path dest = root_ / "meta.json";
  const fs::path victim = root_ / "victim";
  spill(victim, "precious");
  // The next few temporary names of this process, each a link to the victim.
  const std::string probe = atomic::tmp_path(dest).filename().string();
  const auto dash = probe.rfind('-');
  // The probe used up one number, so the next write takes the one after it. A probe ending in -4
  // gets links at 5, 6 and 7, which leaves room if a write draws more than one name.
  const auto next = std::stoull(probe.substr(dash + 1)) + 1;
  for (std::uint64_t k = next; k < next + 3; ++k)
    fs::create_symlink(victim, root_ / fmt::format("{}{}", probe.substr(0, dash + 1), k));

  ASSERT_TRUE(atomic::write_atomic_str(dest, "{}").has_value());
  EXPECT_EQ(slurp(dest), "{}\n");
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(dest));
}

TEST_F(AtomicFiles, SweepRemovesOnlyOldTemporariesOfOtherProcesses) {
  const fs::path dest = root_ / "state.json";
  const std::string own = std::to_string(::getpid());
  struct Case {
    std::string rest;
    std::int64_t age_s;
    bool removed;
  };
  // 601 and 599 seconds sit on either side of the age limit. Names of this process stay even when
  // far older. After another process's number a counter is optional, but a leading zero, an empty
  // or non-digit counter, process 0 and a counter of 2^64 are not taken as temporaries; 2^64 - 1
  // is the largest that still fits.
  const std::vector<Case> cases{
      {"12-3", 601, true},       {"12", 601, true},        {"13-0", 599, false},    {own + "-7", 100000, false},
      {own, 100000, false},      {"012-3", 601, false},    {"12-03", 601, false},   {"12-", 601, false},
      {"12-x", 601, false},      {"0-1", 601, false},      {"12-18446744073709551616", 601, false},
      {"14-18446744073709551615", 601, true},
  };
  for (const auto& c : cases) {
    spill(root_ / ("state.json.tmp-" + c.rest), "t");
    age(root_ / ("state.json.tmp-" + c.rest), c.age_s);
  }
  // Not regular files, another destination's temporary, a time in the future.
  fs::create_directories(root_ / "state.json.tmp-15-1");
  age(root_ / "state.json.tmp-15-1", 601);
  fs::create_symlink(root_ / "nowhere", root_ / "state.json.tmp-16-1");
  age(root_ / "state.json.tmp-16-1", 601);
  spill(root_ / "meta.json.tmp-12-3", "t");
  age(root_ / "meta.json.tmp-12-3", 601);
  spill(root_ / "state.json.tmp-17-1", "t");
  age(root_ / "state.json.tmp-17-1", -3600);

  ASSERT_TRUE(atomic::write_atomic_str(dest, "{}").has_value());
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(root_ / ("state.json.tmp-" + c.rest)), !c.removed) << c.rest;
  EXPECT_TRUE(fs::exists(root_ / "state.json.tmp-15-1"));
  EXPECT_TRUE(fs::is_symlink(root_ / "state.json.tmp-16-1"));
  EXPECT_TRUE(fs::exists(root_ / "meta.json.tmp-12-3"));
  EXPECT_TRUE(fs::exists(root_ / "state.json.tmp-17-1"));

  // The destination is swept once per process only.
  spill(root_ / "state.json.tmp-18-1", "t");
  age(root_ / "state.json.tmp-18-1", 601);
  ASSERT_TRUE(atomic::write_atomic_str(dest, "{}").has_value());
  EXPECT_TRUE(fs::exists(root_ / "state.json.tmp-18-1"));
}

TEST_F(AtomicFiles, AppendLine) {
  const fs::path p = root_ / "missing" / "transcript.jsonl";
  ASSERT_TRUE(atomic::append_line(p, R"({"id":1})").has_value());
  ASSERT_TRUE(atomic::append_line(p, "cr\ralone").has_value());
  EXPECT_EQ(slurp(p), "{\"id\":1}\ncr\ralone\n");

  auto bad = atomic::append_line(p, "two\nlines");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is(core::io::Kind::invalid_input));
  EXPECT_EQ(bad.error().message(), "a JSONL record cannot contain a newline");
  EXPECT_EQ(slurp(p), "{\"id\":1}\ncr\ralone\n");
  // The newline is refused before the parent folder is made.
  EXPECT_FALSE(atomic::append_line(root_ / "none" / "x.jsonl", "a\n").has_value());
  EXPECT_FALSE(fs::exists(root_ / "none"));
}

// The file size limit makes the write come up short, as a full disk does.
TEST_F(AtomicFiles, AppendCutShortTakesItsPartBackOff) {
  const fs::path p = root_ / "transcript.jsonl";
  spill(p, "{\"id\":1}\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The file holds 9 bytes, so the limit is 14 and just the first 5 bytes of the new record can
    // land.
    rlimit limit{static_cast<rlim_t>(fs::file_size(p) + 5), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(1);
    if (atomic::append_line(p, "{\"id\":2,\"text\":\"" + std::string(200, 'x') + "\"}").has_value()) _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(p), "{\"id\":1}\n");
  // Had the cut part stayed, this record would be glued to it on one line.
  ASSERT_TRUE(atomic::append_line(p, "{\"id\":3}").has_value());
  EXPECT_EQ(slurp(p), "{\"id\":1}\n{\"id\":3}\n");
}

TEST_F(AtomicFiles, ReadLines) {
  auto missing = atomic::read_lines(root_ / "nothing.jsonl", std::size_t{1} << 20);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  struct Case {
    std::string_view text;
    std::vector<std::string> lines;
  };
  // Blank lines are dropped and the line ending is cut, while spaces inside a kept line stay. The
  // last line counts even without a newline, so a torn record reaches the caller.
  const std::vector<Case> cases{
      {"a\r\n\n  \nb", {"a", "b"}},
      {"  x  \n", {"  x  "}},
      {"\xE3\x80\x80\n\t\r\n{\"torn\":", {"{\"torn\":"}},  // an ideographic space is blank too
      {"", {}},
      {"\xE4\xB8\xAD\xE6\x96\x87\n", {"\xE4\xB8\xAD\xE6\x96\x87"}},
  };
  for (const auto& c : cases) {
    spill(root_ / "lines.jsonl", c.text);
    auto got = atomic::read_lines(root_ / "lines.jsonl", std::size_t{1} << 20);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.lines) << c.text;
  }
  // FF cannot occur in UTF-8, and one such line fails the whole read although the line before it
  // is good.
  spill(root_ / "bad.jsonl", "ok\n\xFF\xFE\n");
  auto bad = atomic::read_lines(root_ / "bad.jsonl", std::size_t{1} << 20);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is(core::io::Kind::invalid_data));
  // A folder in the file's place is an error, not an empty file.
  fs::create_directories(root_ / "dir.jsonl");
  EXPECT_FALSE(atomic::read_lines(root_ / "dir.jsonl", std::size_t{1} << 20).has_value());
}

// A JSON Lines file past its cap is refused at its size, before a line is
// handed over; a line past a line's cap ends the read before the buffer grows
// past it. Sparse files: a size, hardly any data.
TEST_F(AtomicFiles, LinesAreReadWithinTheirCaps) {
  const fs::path p = root_ / "big.jsonl";
  spill(p, "{\"a\":1}\n");
  fs::resize_file(p, std::uintmax_t{2} << 30);
  std::size_t handed = 0;
  auto count = [&](std::string_view) { return ++handed, true; };
  auto sized = [](std::uint64_t) {};
  auto streamed = atomic::each_line(p, 1 << 20, 64, sized, count);
  ASSERT_FALSE(streamed);
  EXPECT_TRUE(streamed.error().is(core::io::Kind::too_large)) << streamed.error().message();
  EXPECT_EQ(handed, 0u);
  auto whole = atomic::read_lines(p, 1 << 20);
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().is(core::io::Kind::too_large)) << whole.error().message();

  // Within the file's cap, one endless line of zeros.
  const std::size_t line_cap = core::contract::caps::line;
  spill(p, "{\"a\":1}\n");
  // The zeros after the first line hold no newline, so the second line runs for nearly twice the
  // line cap while the file stays under its own cap of four. The first line is still handed over
  // before the error.
  fs::resize_file(p, 2 * line_cap);
  auto one_line = atomic::each_line(p, 4 * line_cap, 64, sized, count);
  ASSERT_FALSE(one_line);
  EXPECT_TRUE(one_line.error().is(core::io::Kind::too_large));
  EXPECT_EQ(handed, 1u);
  // The same file is read when its line ends within the cap.
  spill(p, "{\"a\":1}\n" + std::string(line_cap / 2, ' ') + "\n{\"b\":2}\n");
  handed = 0;
  auto within = atomic::each_line(p, 4 * line_cap, 64, sized, count);
  ASSERT_TRUE(within && *within);
  // The long line of spaces is blank and not handed over, which leaves the two records.
  EXPECT_EQ(handed, 2u);
}

TEST_F(AtomicFiles, FileLockSerialisesTwoProcesses) {
  const fs::path lock_file = root_ / "state.json.lock";
  const fs::path journal = root_ / "journal";
  // Each round writes start, sleeps 60 ms and writes end while holding the lock. Without exclusion
  // the other process would have time to put its start in between.
  auto worker = [&](char id) {
    for (int round = 0; round < 3; ++round) {
      auto held = atomic::FileLock::take(lock_file);
      if (!held) _exit(10);
      for (const char* mark : {"start", "end"}) {
        io_append(journal, fmt::format("{} {}\n", mark, id));
        if (mark[0] == 's') std::this_thread::sleep_for(std::chrono::milliseconds(60));
      }
    }
    _exit(0);
  };
  const auto statuses = test_support::in_children(2, [&](int k) {
    worker(static_cast<char>('a' + k));
    return 0;
  });
  for (int status : statuses) {
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::istringstream lines(slurp(journal));
  std::string start, end;
  int sections = 0;
  // Marks are read in pairs: substr(6) drops "start " and leaves the id, so start a must be
  // followed by end a. Two workers with three rounds each make 6 pairs.
  while (std::getline(lines, start)) {
    ASSERT_TRUE(std::getline(lines, end));
    ASSERT_TRUE(start.starts_with("start ")) << start;
    EXPECT_EQ(end, "end " + start.substr(6));
    ++sections;
  }
  EXPECT_EQ(sections, 6);
  EXPECT_TRUE(fs::exists(lock_file));
}

TEST_F(AtomicFiles, FileLockIsExclusiveWithinOneProcessToo) {
  const fs::path lock_file = root_ / "view.jsonl.lock";
  auto first = atomic::FileLock::take(lock_file);
  ASSERT_TRUE(first.has_value());
  // flock belongs to an open file description, so a second open of the same file competes with the
  // first even in one process.
  core::io::Fd probe(::open(lock_file.c_str(), O_RDWR));
  EXPECT_NE(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
  { auto gone = std::move(*first); }
  // The moved-to lock died with its block, and the moved-from one in first no longer holds
  // anything, so the probe gets the lock.
  EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(AtomicFiles, NewerLibraryRefusesEveryWrite) {
  const fs::path lib = newer_library();
  const auto before = names(lib);
  auto refused = [&](const std::expected<void, core::io::Error>& r) {
    ASSERT_FALSE(r.has_value());
    const auto* too_new = r.error().as_too_new();
    ASSERT_NE(too_new, nullptr) << r.error().message();
    EXPECT_EQ(too_new->version, 3u);
    EXPECT_TRUE(r.error().is(core::io::Kind::read_only));
  };
  refused(atomic::write_atomic(lib / "a" / "b" / "meta.json", "{}\n"));
  refused(atomic::write_atomic_str(lib / "glossary.md", "x"));
  refused(atomic::append_line(lib / "m" / ".quorvel" / "transcript.jsonl", "{}"));
  auto lock = atomic::FileLock::take(lib / ".quorvel" / "config.json.lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_NE(lock.error().as_too_new(), nullptr);
  // The parent folders a and m were not made, and no lock file appeared beside the settings.
  EXPECT_EQ(names(lib), before);
  EXPECT_EQ(names(lib / ".quorvel"), std::vector<std::string>{"config.json"});
}

}  // namespace
