#pragma once
// A clock that says one moment until the test moves it, for what stamps,
// ages or times out by the clock it is handed.
#include <string_view>

#include "clock.hpp"

namespace test_support {

class FixedClock final : public core::clock::Clock {
 public:
  explicit FixedClock(core::clock::Time t = {}) : t_(t) {}
  // At an RFC 3339 time; text that is not one throws.
  explicit FixedClock(std::string_view rfc3339) : t_(core::clock::parse_rfc3339(rfc3339).value()) {}

  core::clock::Time now() const override { return t_; }
  void set(core::clock::Time t) { t_ = t; }

 private:
  core::clock::Time t_;
};

}  // namespace test_support
