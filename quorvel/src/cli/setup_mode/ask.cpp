/*
 * Passes one line from a detached reader thread to the waiting caller through a shared Channel,
 * whose mutex guards both the flag and the text. The caller wakes on the reader's notify or every
 * 100 ms to look at the interrupt flag, and answers with whichever comes first.
 */
#include "cli/setup_mode/ask.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/terminal.hpp"
#include "report/signals.hpp"

namespace quorvel::cli::setup_mode {

namespace {

// Owned jointly by ask() and its reader: after an interrupt ask() returns while the reader may
// still be blocked in read, so this must not live on the caller's stack.
struct Channel {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> line;  // none: closed
};

// Byte by byte, so that what follows the line stays for the next reader.
void read_line(const std::shared_ptr<Channel>& channel) {
  std::string line;
  bool got = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  std::lock_guard lock(channel->m);
  // A bare Enter gives an empty string, while end of input before any byte leaves `line` unset,
  // which ask() answers as Closed.
  if (got) channel->line = std::move(line);
  channel->done = true;
  channel->cv.notify_all();
}

void write_err(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Asked ask(std::string_view prompt, bool hidden) {
  catch_interrupts();
  write_err(prompt);
  Asked answer = Closed{};
  {
    std::optional<TerminalMode> quiet;
    if (hidden) quiet.emplace(false);
    auto channel = std::make_shared<Channel>();
    std::thread(read_line, channel).detach();
    std::unique_lock lock(channel->m);
    for (;;) {
      if (interrupted()) {
        answer = Interrupted{};
        break;
      }
      if (channel->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return channel->done; })) {
        if (channel->line) {
          std::string line = std::move(*channel->line);
          while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
          answer = std::move(line);
        }
        break;
      }
    }
  }
  if (hidden) write_err("\n");
  // Both signals get their default action back, so a caller that wants to go on noticing them must
  // call catch_interrupts() again.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  return answer;
}

}  // namespace quorvel::cli::setup_mode
