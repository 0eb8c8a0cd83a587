/*
 * Retries the one-shot acquire and peek on a meeting's session lock until they succeed, fail for
 * good or patience runs out. Both loops ask passing_through whether to go on, and past the
 * deadline that asks held_for_an_item, so a holder working on an owed item is waited for however
 * long it takes.
 */
#include "contract/lock_wait.hpp"

#include <algorithm>
#include <thread>
#include <variant>

namespace core::contract::lock {

namespace {

Deadline deadline_in(std::chrono::milliseconds wait) { return std::chrono::steady_clock::now() + wait; }

}  // namespace

bool held_for_an_item(const session::Session& session, const LockFile& holder) {
  // Another machine's process ids say nothing about ours.
  if (holder.host != host_name()) return false;
  auto state = session.read_state();
  // State that cannot be read counts as no owed item, so the wait then ends at the deadline.
  if (!state) return false;
  return std::ranges::any_of(state->pending_intelligence, [&](const session::Pending& item) {
    return item.is_running() && item.running->pid == holder.pid;
  });
}

bool passing_through(const session::Session& session, const std::optional<LockFile>& holder, Deadline deadline) {
  if (std::chrono::steady_clock::now() < deadline) return true;
  return holder && held_for_an_item(session, *holder);
}

// Tries at least once, even with a wait of zero. At 2000 ms with pauses of 50 ms, an ordinary
// holder gets about 40 tries.
std::expected<Lock, LockError> acquire_patiently(const session::Session& session, const clock::Clock& clock,
                                                 std::chrono::milliseconds wait) {
  const auto path = session.lock_path();
  const auto deadline = deadline_in(wait);
  for (;;) {
    auto got = acquire(path, clock);
    if (got) return got;
    const auto& why = got.error().value();
    if (std::holds_alternative<LockError::Io>(why)) return got;
    std::optional<LockFile> holder;
    // An unreadable lock names no holder, so it is retried only up to the deadline.
    if (const auto* held = std::get_if<LockError::Held>(&why)) holder = held->holder;
    if (!passing_through(session, holder, deadline)) return got;
    std::this_thread::sleep_for(retry_every);
  }
}

// Takes nothing: the result is a snapshot, and once the wait has run out it may still show a
// holder.
Peeked wait_free(const session::Session& session, const clock::Clock& clock, std::uint32_t pid,
                 std::optional<std::uint32_t> other_pid, std::chrono::milliseconds wait) {
  const auto path = session.lock_path();
  const auto deadline = deadline_in(wait);
  for (;;) {
    auto seen = peek(path);
    std::optional<LockFile> holder;
    if (!seen) {
      const auto& why = seen.error().value();
      if (std::holds_alternative<LockError::Io>(why)) return seen;
      if (unreadable_is_free(path, clock)) return seen;
    } else if (!*seen) {
      return seen;
    } else {
      const LockFile& lock = **seen;
      if (is_free(lock, clock) || lock.pid == pid || (other_pid && lock.pid == *other_pid)) return seen;
      holder = lock;
    }
    if (!passing_through(session, holder, deadline)) return seen;
    std::this_thread::sleep_for(retry_every);
  }
}

}  // namespace core::contract::lock
