#pragma once
// A caption subscriber for tests: its connection keeps what it received, and
// can be held to stand for a client that reads too slowly.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/preview.hpp"
#include "support/env.hpp"

namespace pipeline_test {

using namespace std::chrono_literals;

// What a subscriber's connection received, and whether it was closed.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::string bytes;
  bool closed = false;
  bool held = false;  // writes wait while set

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = bytes.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(bytes.substr(at, nl - at));
    return out;
  }
  // Waits (with a deadline that a slow machine stretches) until `n` lines
  // came, or the stream closed when n is 0.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s * test_support::slowdown(), [&] {
      return n == 0 ? closed : static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) >= n;
    });
  }
  // Waits (with a deadline) until `pred` holds for the bytes received.
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit * test_support::slowdown(), [&] { return pred(std::string_view(bytes)); });
  }
  void release() {
    std::lock_guard lock(mutex);
    held = false;
    changed.notify_all();
  }
};

class Recording final : public core::pipeline::preview::Stream {
 public:
  explicit Recording(std::shared_ptr<Received> to) : to_(std::move(to)) {}
  ~Recording() override {
    std::lock_guard lock(to_->mutex);
    to_->closed = true;
    to_->changed.notify_all();
  }
  bool write(std::string_view text) override {
    std::unique_lock lock(to_->mutex);
    to_->changed.wait(lock, [&] { return !to_->held; });
    to_->bytes += text;
    to_->changed.notify_all();
    return true;
  }

 private:
  std::shared_ptr<Received> to_;
};

}  // namespace pipeline_test
