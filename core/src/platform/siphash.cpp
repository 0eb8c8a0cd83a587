/*
 * Hashes a message under a 128-bit key by mixing it, eight bytes at a time, into four words of
 * state and folding those into one.
 */
#include "platform/siphash.hpp"

#include <bit>

namespace core::platform::siphash {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Shifting bytes into place gives the same value on hosts of either byte order. n must not exceed
// 8.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t hash13(const Key& key, std::span<const std::uint8_t> message) {
  State s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
          key[1] ^ 0x7465646279746573ULL};
  const std::size_t whole = message.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(message.data() + i, 8));
  // The final block carries the leftover bytes at the bottom and the length modulo 256 on top: 11
  // bytes make one whole block, then three bytes under 0x0B << 56.
  std::uint64_t last = static_cast<std::uint64_t>(message.size() & 0xff) << 56;
  last |= load_le(message.data() + whole, message.size() - whole);
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace core::platform::siphash
