#pragma once
// What a caller of finalisation may hand it to hold the work back while the
// computer is needed for something else.
#include <cstdint>

namespace core::pipeline::finalize {

class Pace {
 public:
  virtual ~Pace() = default;
  // Returns when the work may go on; safe to call from several threads.
  virtual void go_on() = 0;
  // The thread count the work may use out of `wanted` (0 means 1).
  virtual std::uint32_t threads(std::uint32_t wanted) = 0;
};

}  // namespace core::pipeline::finalize
