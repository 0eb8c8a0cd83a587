/*
 * Checks that whole files are read and whole buffers written, and that what cannot be read is
 * refused with a fitting error. Plain cases use files in a temporary folder. The two interruption
 * tests put a pipe between this process and a forked child, run the call under a fast timer
 * signal, and compare a patterned text on the receiving side. Each resets the signal count first
 * and checks it afterwards, to know that signals really came.
 */
#include "io/file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "io/fd.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace io = core::io;

// Atomic because the handler may run in the middle of any code here.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// A timer signal every half millisecond without SA_RESTART, so that blocking
// calls of this process fail with EINTR while it lasts.
class Interruptions {
 public:
  Interruptions() {
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGALRM, &sa, &old_);
    // Both pairs are seconds and microseconds: the first signal comes after 500 microseconds and
    // then one every 500. The handler must already be in place, since an unhandled SIGALRM ends
    // the process.
    const itimerval every{{0, 500}, {0, 500}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~Interruptions() {
    // An all-zero value disarms the timer. This comes before the old handler is restored, or a
    // late signal could meet the default action.
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
};

// Bytes that differ from place to place, so a lost or repeated chunk shows.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  // The first term repeats every 256 bytes; the second shifts it by one every 251. So byte 0 is 0
  // but byte 256 is 1, and a piece moved by 4096 bytes differs by 16.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return out;
}

// Gives -1 when the wait fails or a signal ended the child. waitpid is not retried on EINTR, so
// the timer must be off before this is called.
int exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ReadAll, EveryByteOfTheFile) {
  const test_support::TempDir dir("io-file");
  const std::string big = pattern(300'000);  // several reads
  // The length is passed because the constructor would otherwise stop at the NUL.
  const std::string with_nul("a\0b\n", 4);
  for (const std::string& bytes : {std::string(), with_nul, big}) {
    std::ofstream(dir / "f", std::ios::binary | std::ios::trunc) << bytes;
    auto text = io::read_all(dir / "f", std::size_t{1} << 20);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, bytes);
  }
}

TEST(ReadAll, FailuresCarryTheSystemsError) {
  const test_support::TempDir dir("io-file");
  auto missing = io::read_all(dir / "missing", std::size_t{1} << 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), io::Kind::not_found);
  EXPECT_EQ(missing.error().os_errno(), ENOENT);

  auto folder = io::read_all(dir.path(), std::size_t{1} << 20);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), io::Kind::is_a_directory);

  fs::create_directories(dir / "plain");
  std::ofstream(dir / "plain" / "f") << "x";
  auto through_file = io::read_all(dir / "plain" / "f" / "g", std::size_t{1} << 20);
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().kind(), io::Kind::not_a_directory);
}

// Nothing but a regular file is read: a FIFO without a writer would hold the
// open or the read for ever, a device may never end.
TEST(ReadAll, RefusesAtOnceWhatIsNotARegularFile) {
  const test_support::TempDir dir("io-file");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  // The second name is a link, so the check must judge the device it leads to and not the link.
  for (const char* name : {"fifo", "zero"}) {
    auto text = io::read_all(dir / name, std::size_t{1} << 20);
    ASSERT_FALSE(text) << name;
    EXPECT_EQ(text.error().kind(), io::Kind::unsupported) << name;
    EXPECT_EQ(text.error().message(), "not a regular file") << name;
    // Nor is one opened for an append.
    EXPECT_FALSE(io::open_regular(dir / name, O_WRONLY | O_APPEND | O_CREAT)) << name;
  }
  auto opened = io::open_regular(dir / "made", O_WRONLY | O_APPEND | O_CREAT);
  ASSERT_TRUE(opened);
  // The descriptor handed out must be a blocking one, whatever flags were used while opening it.
  EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(ReadAll, ALimitRefusesALargerFileUnread) {
  const test_support::TempDir dir("io-file");
  std::ofstream(dir / "f", std::ios::binary) << std::string(101, 'x');
  // The limit is inclusive: 101 bytes are refused at 100 and read at 101.
  auto over = io::read_all(dir / "f", 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), io::Kind::too_large);
  auto within = io::read_all(dir / "f", 101);
  ASSERT_TRUE(within);
  EXPECT_EQ(within->size(), 101u);
}

TEST(ReadRest, GoesOnAfterInterruptedReads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string bytes = pattern(200'000);
  // The child leaves through _exit, so it does not run the rest of the tests or flush copied
  // buffers. This process must close its own write end, or the read would never meet the end of
  // the pipe.
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(fds[0]);
    // 200,000 bytes make 49 pieces with a pause before each, so the reader blocks often enough for
    // the timer to strike during a read.
    for (std::size_t at = 0; at < bytes.size(); at += 4096) {
      ::usleep(200);
      if (!io::write_all(fds[1], std::string_view(bytes).substr(at, 4096))) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  const io::Fd read_end(fds[0]);
  g_signals = 0;
  std::expected<std::string, io::Error> text;
  {
    // The block ends the timer before the wait for the child and the checks.
    Interruptions interrupt;
    text = io::read_rest(read_end.get(), std::size_t{1} << 20);
  }
  EXPECT_EQ(exit_code(writer), 0);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, bytes);
  EXPECT_GT(g_signals.load(), 0);
}

TEST(WriteAll, GoesOnAfterInterruptionsAndShortWrites) {
  // A slow reader keeps the pipe full, so the writes block and are cut short by the signals.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // One mebibyte is far more than a pipe usually holds, so the writer must wait for the reader.
  const std::string bytes = pattern(1 << 20);
  pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::close(fds[1]);
    std::string got;
    char buf[8192];
    for (;;) {
      ::usleep(100);
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::_exit(got == bytes ? 0 : 1);
  }
  ::close(fds[0]);
  io::Fd out(fds[1]);
  g_signals = 0;
  std::expected<void, io::Error> written;
  {
    Interruptions interrupt;
    written = io::write_all(out.get(), bytes);
  }
  // Closing the write end lets the reader see the end of the data. Without it the child would go
  // on reading and exit_code would never return.
  out.reset();
  EXPECT_TRUE(written) << written.error().message();
  EXPECT_EQ(exit_code(reader), 0) << "the reader did not get every byte once, in order";
  EXPECT_GT(g_signals.load(), 0);
}

TEST(WriteAll, AFailureCarriesTheSystemsError) {
  const test_support::TempDir dir("io-file");
  std::ofstream(dir / "f") << "x";
  // Writing fails because of how the descriptor was opened, not because of file permissions, so
  // the result is the same for a privileged user.
  io::Fd read_only(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only);
  auto written = io::write_all(read_only.get(), "more");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_errno(), EBADF);
}

}  // namespace
