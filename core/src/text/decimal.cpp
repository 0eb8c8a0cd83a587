/*
 * Reads a whole number digit by digit in 64 bits, checking the 32-bit limit after each digit so
 * that long text cannot wrap around: 4294967295 passes, 4294967296 does not.
 */
#include "text/decimal.hpp"

namespace core::text {

std::optional<std::uint32_t> decimal_u32(std::string_view t, bool plus) {
  if (plus && t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xffff'ffffull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace core::text
