/*
 * Draws a status line from a background thread that the constructor may start and end() stops and
 * joins, with ending_ guarded by m_ as the signal between them.
 */
#include "report/waiting.hpp"

#include <unistd.h>

namespace quorvel::cli {

Waiting::Waiting(const OutputContext& ctx, Said said) : Waiting(ctx, ::isatty(STDERR_FILENO) == 1, std::move(said)) {}

Waiting::Waiting(const OutputContext& ctx, bool terminal, Said said)
    : progress_(ctx, terminal, std::chrono::steady_clock::now()),
      said_(std::move(said)),
      began_(std::chrono::steady_clock::now()) {
  if (terminal && !ctx.json && !progress_.silent()) thread_ = std::thread([this] { run(); });
}

void Waiting::run() {
  // The lock is held except while waiting, so said_ runs under m_ and must not call end().
  std::unique_lock lock(m_);
  // Said after the first second, then each second.
  for (auto next = began_ + std::chrono::seconds(1);; next += std::chrono::seconds(1)) {
    // Deadlines step from began_, so time spent drawing adds no drift.
    if (wake_.wait_until(lock, next, [this] { return ending_; })) return;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began_);
    if (const std::string text = said_(waited); !text.empty()) {
      progress_line(progress_, text);
    }
  }
}

void Waiting::end() {
  {
    std::lock_guard lock(m_);
    if (ending_) return;
    ending_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Only after the join, so no redraw can follow the clearing.
  progress_.clear();
}

}  // namespace quorvel::cli
