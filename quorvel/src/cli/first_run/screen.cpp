#include "cli/first_run/screen.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "cli/output.hpp"

namespace quorvel::cli::first_run::screen {

namespace {

std::atomic<bool> to_stderr{false};

void write_err(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a question that cannot be shown is still asked
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void keep_stdout_for_result(bool json) { to_stderr.store(json, std::memory_order_relaxed); }

void line(std::string_view text) {
  const std::string with_end = std::string(text) + "\n";
  if (to_stderr.load(std::memory_order_relaxed)) write_err(with_end);
  else write_stdout(with_end);
}

}  // namespace quorvel::cli::first_run::screen
