#include "cli/first_run/screen.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "cli/help_page.hpp"
#include "cli/wrap.hpp"
#include "report/output.hpp"

namespace quorvel::cli::first_run::screen {

namespace {

std::atomic<bool> to_stderr{false};
std::atomic<bool> prompt_open{false};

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

bool end_prompt() {
  // Typed on a terminal, the answer's Return was echoed and ended the line.
  if (!prompt_open.exchange(false) || ::isatty(STDIN_FILENO) == 1) return false;
  write_err("\n");
  return true;
}

void line(std::string_view text) {
  end_prompt();
  const bool err = to_stderr.load(std::memory_order_relaxed);
  const std::string with_end = wrap(text, output_width_of(err ? STDERR_FILENO : STDOUT_FILENO), "") + "\n";
  if (err) write_err(with_end);
  else write_stdout(with_end);
}

void prompt(std::string_view text) {
  end_prompt();
  // Wrapping drops the spaces at the end, which keep the answer apart from the prompt.
  const std::size_t kept = text.find_last_not_of(' ') + 1;
  write_err(wrap(text.substr(0, kept), output_width_of(STDERR_FILENO), "") + std::string(text.substr(kept)));
  prompt_open.store(true);
}

}  // namespace quorvel::cli::first_run::screen
