/*
 * Turns standard input into whole lines for the questions. A detached thread pushes raw chunks
 * into a shared channel under its mutex, wait() moves them into buffer_, and read_line() cuts
 * lines from there, so the reader never touches buffer_ itself.
 */
#include "cli/first_run/input.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "report/signals.hpp"
#include "text/utf8.hpp"

namespace quorvel::cli::first_run {

namespace {

// Holds its own share of the channel, which therefore outlives the Input while read still blocks.
void reader(std::shared_ptr<Input::Channel> channel) {
  char bytes[1024];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(channel->m);
    channel->chunks.emplace_back(bytes, bytes + n);
    channel->cv.notify_all();
  }
  std::lock_guard lock(channel->m);
  channel->closed = true;
  channel->cv.notify_all();
}

}  // namespace

Input Input::start() {
  Input input;
  input.channel_ = std::make_shared<Channel>();
  input.tty_ = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
  std::thread(reader, input.channel_).detach();
  return input;
}

bool Input::wait() {
  std::unique_lock lock(channel_->m);
  while (!interrupted()) {
    // The timeout brings the loop back to interrupted() even when no bytes arrive.
    const bool woke = channel_->cv.wait_for(lock, std::chrono::milliseconds(100),
                                            [&] { return !channel_->chunks.empty() || channel_->closed; });
    if (!woke) continue;
    // Chunks go before closed, so bytes read ahead of the end of input are still delivered.
    if (!channel_->chunks.empty()) {
      while (!channel_->chunks.empty()) {
        const auto& chunk = channel_->chunks.front();
        buffer_.append(chunk.begin(), chunk.end());
        channel_->chunks.pop_front();
      }
      return false;
    }
    ended_ = true;
    return false;
  }
  return true;
}

std::variant<std::string, Why> Input::read_line() {
  for (;;) {
    std::optional<std::string> bytes;
    if (const auto at = buffer_.find('\n'); at != std::string::npos) {
      bytes = buffer_.substr(0, at);
      buffer_.erase(0, at + 1);
    } else if (ended_ && !buffer_.empty()) {
      // A last line without a newline still counts: "yes" then the end gives "yes", and the next
      // call no_answer.
      bytes = std::move(buffer_);
      buffer_.clear();
    }
    if (bytes) {
      std::string line = core::text::utf8::replaced(*bytes);
      while (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (ended_) return Why::no_answer;
    if (wait()) return Why::interrupted;
  }
}

}  // namespace quorvel::cli::first_run
