#pragma once
// How much of the audio to hear again has been heard: a piece counts as soon
// as its worker finishes, in whatever order the pieces finish, and the
// finalising thread tells the share while it waits for a worker.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <semaphore>

#include "pipeline/finalized.hpp"

namespace core::pipeline::finalize {

class HeardSoFar {
 public:
  // How often a wait tells the share.
  static constexpr std::chrono::milliseconds TELL_EVERY{250};

  HeardSoFar(std::uint64_t total, Progress* progress) : total_(total), progress_(progress) {}

  // From any thread, as a piece of `samples` has been heard.
  void heard(std::uint64_t samples) { done_.fetch_add(samples, std::memory_order_relaxed); }

  // Tells the share heard so far; on the finalising thread only.
  void tell() const;

  // Waits for a free worker, telling the share meanwhile.
  void acquire(std::counting_semaphore<>& slots) const {
    while (!slots.try_acquire_for(TELL_EVERY)) tell();
  }

  // Waits for a piece's result, telling the share meanwhile.
  template <class T>
  T take(std::future<T>& result) const {
    while (result.wait_for(TELL_EVERY) != std::future_status::ready) tell();
    tell();
    return result.get();
  }

 private:
  std::uint64_t total_;
  Progress* progress_;
  std::atomic<std::uint64_t> done_{0};
};

}  // namespace core::pipeline::finalize
