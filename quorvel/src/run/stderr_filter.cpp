#include "run/stderr_filter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "contract/atomic.hpp"
#include "log/value.hpp"
#include "platform/env.hpp"
#include "text/lines.hpp"
#include "text/utf8.hpp"

namespace quorvel::run {

namespace fs = std::filesystem;

std::optional<std::string> tidy_own_stderr(std::string_view raw) {
  std::optional<std::string> home = core::platform::env_text("HOME");
  if (home && !core::text::utf8::valid(*home)) home.reset();
  std::string line = core::text::utf8::replaced(raw);
  if (line.empty()) return std::nullopt;
  if (line.find("Overflow!") != std::string::npos && line.find("No data loss!") != std::string::npos) return std::nullopt;
  // "/long/build/path/file.cc:123 message" becomes "file.cc:123 message".
  if (const auto space = line.find(' '); space != std::string::npos && space > 0 && line.front() == '/') {
    const std::string_view head = std::string_view(line).substr(0, space);
    if (head.find(".cc:") != std::string_view::npos) {
      const auto slash = head.rfind('/');
      line = std::string(slash == std::string_view::npos ? head : head.substr(slash + 1)) + line.substr(space);
    }
  }
  if (home) {
    while (!home->empty() && home->back() == '/') home->pop_back();
    if (!home->empty()) line = core::log::home_as_tilde(line, *home);
  }
  return line;
}

namespace {

// One append per line, so lines of other writers interleave whole.
void append_line(const fs::path& run_log, const std::string& line) {
  (void)core::contract::atomic::append_lines(run_log, line + "\n");
}

void filter(int read_end, fs::path run_log) {
  std::string pending;
  char buf[8192];
  bool failing = false;
  for (;;) {
    const ssize_t n = ::read(read_end, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // After a failure the pipe is still drained, so no writer ever blocks on it.
    if (failing) continue;
    try {
      pending.append(buf, static_cast<std::size_t>(n));
      // Whole lines only; the rest waits for its feed or the end.
      const std::size_t whole = pending.rfind('\n') + 1;
      for (std::string_view one : core::text::lines(std::string_view(pending).substr(0, whole)))
        if (auto kept = tidy_own_stderr(one)) append_line(run_log, *kept);
      pending.erase(0, whole);
    } catch (...) {
      failing = true;
    }
  }
  if (!failing && !pending.empty()) {
    try {
      for (std::string_view rest : core::text::lines(pending))
        if (auto kept = tidy_own_stderr(rest)) append_line(run_log, *kept);
    } catch (...) {
    }
  }
  ::close(read_end);
}

}  // namespace

TidiedStderr TidiedStderr::install(fs::path run_log) {
  TidiedStderr guard;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return guard;
  // Standard error as it was, in case no thread can be started to read the pipe.
  const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (::dup2(fds[1], 2) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (saved >= 0) ::close(saved);
    return guard;
  }
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  try {
    guard.thread_ = std::thread(filter, fds[0], std::move(run_log));
  } catch (...) {
    // Nothing would read the pipe: standard error goes back where it was.
    if (saved >= 0) ::dup2(saved, 2);
    ::close(fds[0]);
  }
  if (saved >= 0) ::close(saved);
  return guard;
}

TidiedStderr TidiedStderr::install_over_own_stderr() {
  struct stat st{};
  if (::fstat(2, &st) != 0 || !S_ISREG(st.st_mode)) return TidiedStderr{};
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/self/fd/2", ec);
  if (ec || !target.is_absolute()) return TidiedStderr{};
  return install(target);
}

TidiedStderr::~TidiedStderr() {
  if (!thread_.joinable()) return;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 2);
    ::close(null);
  } else {
    ::close(2);
  }
  thread_.join();
}

}  // namespace quorvel::run
