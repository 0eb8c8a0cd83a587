#pragma once
// The device a test's meeting was recorded on, as its meta names it.
#include <string>
#include <utility>

#include "contract/session/meta.hpp"

namespace test_support {

// The computer `name`, running Linux, with the program at 1.0.0.
inline core::contract::session::Device recorded_on(std::string name) { return {std::move(name), "linux", "1.0.0"}; }

}  // namespace test_support
