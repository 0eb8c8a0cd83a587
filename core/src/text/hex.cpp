/*
 * Looks up each byte's high half, then its low half, in a digit string: 0x3f gives "3f".
 */
#include "text/hex.hpp"

namespace core::text {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

}  // namespace core::text
