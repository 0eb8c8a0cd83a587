#pragma once
// Waiting with a deadline for something another thread or process brings
// about: the condition is asked again at a fixed step, never slept on blindly.
#include <chrono>
#include <thread>

#include "env.hpp"

namespace test_support {

// Asks `done` every `every` until it holds or `limit` (stretched in a
// sanitized run) has passed; its last answer. The default leaves room for a
// machine several times slower than a quiet one: a wait that is met costs
// only the time it took.
template <class Done>
bool wait_for(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30),
              std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit * slowdown();
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace test_support
