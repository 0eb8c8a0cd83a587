/*
 * Checks hash13 under one fixed key against published vectors. The lengths include the empty
 * message and both sides of the 8-byte word boundary.
 */
#include "platform/siphash.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

// The first byte is the lowest: le({0x01, 0x02}) is 0x0201. Eight bytes at most, as a ninth would
// be shifted by 64.
std::uint64_t le(std::initializer_list<std::uint8_t> bytes) {
  std::uint64_t v = 0;
  int i = 0;
  for (auto b : bytes) v |= static_cast<std::uint64_t>(b) << (8 * i++);
  return v;
}

}  // namespace

// The published SipHash-1-3 vectors: key 00..0f, message 00..(n-1).
TEST(SipHashTest, MatchesReferenceVectors) {
  // Key bytes 00 to 0f as two little-endian words.
  const core::platform::siphash::Key key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  const std::pair<std::size_t, std::uint64_t> vectors[] = {
      {0, le({0xdc, 0xc4, 0x0f, 0x05, 0x58, 0x01, 0xac, 0xab})},
      {1, le({0x93, 0xca, 0x57, 0x7d, 0xf3, 0x9b, 0xf4, 0xc9})},
      {7, le({0x40, 0x11, 0xb1, 0x9b, 0x98, 0x7d, 0x92, 0xd3})},
      {8, le({0x8e, 0x9a, 0x29, 0x8d, 0x11, 0x95, 0x90, 0x36})},
      {15, le({0x56, 0x99, 0x51, 0x2a, 0x6d, 0xd8, 0x20, 0xd3})},
      {63, le({0xa8, 0xb3, 0xbb, 0xb7, 0x62, 0x90, 0x19, 0x9d})},
  };
  for (auto [n, want] : vectors) {
    std::vector<std::uint8_t> msg(n);
    for (std::size_t i = 0; i < n; ++i) msg[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(core::platform::siphash::hash13(key, msg), want) << "length " << n;
  }
}
