#pragma once
// The meeting "Standup" of 2024-05-01 at 10:00 while it is recorded, as the
// tests of what a recording leaves make it.
#include <string_view>

#include "contract/session/meta.hpp"

namespace test_support {

inline constexpr std::string_view standup_folder = "20240501-1000-standup-ab12";

inline core::contract::session::Meta standup_meta() {
  core::contract::session::Meta meta;
  meta.title = "Standup";
  meta.started_at = "2024-05-01T10:00:00Z";
  meta.status = "recording";
  return meta;
}

}  // namespace test_support
