#pragma once
// The buffer between a source's callback thread and `poll`: the callback only
// appends under the mutex, `poll` takes everything in one short lock.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/types.hpp"

namespace core::capture {

struct Delivered {
  std::mutex mutex;
  std::vector<float> samples;   // mono, at the source's own rate
  std::optional<Instant> last;  // the newest delivery; taken by each poll
  bool lost = false;            // the source ended under us (its device went away)
  bool strayed = false;         // the server moved the source onto the wrong kind of device
};

using SharedDelivered = std::shared_ptr<Delivered>;

}  // namespace core::capture
