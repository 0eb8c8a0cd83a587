#pragma once
// Runs a job that may hang (opening a device, reading a file on a slow disk)
// on a thread of its own and waits for its value for at most a limit. When the
// limit passes first, the waiting side returns at once and the job's thread
// runs on; when the job finishes nobody is waiting, and its thread drops the
// value, which releases whatever the job opened.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace core::capture {

enum class Unanswered {
  expired,    // the limit passed first
  no_answer,  // the job's thread ended without a value (it failed part way, or could not start)
};

namespace detail {
template <class T>
struct Slot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool finished = false;   // the job's thread is done, with or without a value
  bool abandoned = false;  // the waiting side has gone
};
}  // namespace detail

template <class Job>
[[nodiscard]]
auto with_deadline(std::chrono::nanoseconds limit, Job job)
    -> std::expected<std::invoke_result_t<Job>, Unanswered> {
  using T = std::invoke_result_t<Job>;
  auto slot = std::make_shared<detail::Slot<T>>();
  try {
    std::thread([slot, job = std::move(job)]() mutable {
      std::optional<T> made;
      try {
        made.emplace(job());
      } catch (...) {
      }
      std::unique_lock lock(slot->mutex);
      slot->finished = true;
      if (!slot->abandoned && made) slot->value = std::move(made);
      lock.unlock();
      slot->cv.notify_all();
      // An abandoned value goes out of scope here, on this thread.
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(Unanswered::no_answer);
  }
  std::unique_lock lock(slot->mutex);
  // A limit too far to represent waits without one.
  constexpr auto far = std::chrono::hours(24 * 365 * 100);
  const bool bounded = limit < far;
  const auto until = std::chrono::steady_clock::now() + std::clamp(limit, std::chrono::nanoseconds{0},
                                                                   std::chrono::nanoseconds(far));
  if (!bounded) slot->cv.wait(lock, [&] { return slot->finished; });
  if (bounded && !slot->cv.wait_until(lock, until, [&] { return slot->finished; })) {
    slot->abandoned = true;
    return std::unexpected(Unanswered::expired);
  }
  if (!slot->value) return std::unexpected(Unanswered::no_answer);
  return std::move(*slot->value);
}

}  // namespace core::capture
