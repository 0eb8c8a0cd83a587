#include "strings/bytes.hpp"

#include <fmt/format.h>

namespace quorvel::strings {

std::string human_bytes(std::uint64_t n) {
  // Tenths of each unit, rounded down; the largest unit that reaches one wins.
  struct Unit {
    std::uint64_t tenth;
    const char* name;
  };
  static constexpr Unit units[] = {{100'000'000, "GB"}, {100'000, "MB"}, {100, "KB"}};
  for (const Unit& u : units) {
    const std::uint64_t tenths = n / u.tenth;
    if (tenths < 10) continue;
    if (tenths % 10 == 0) return fmt::format("{} {}", tenths / 10, u.name);
    return fmt::format("{}.{} {}", tenths / 10, tenths % 10, u.name);
  }
  return fmt::format("{} B", n);
}

}  // namespace quorvel::strings
