#pragma once
// SipHash-1-3: a keyed 64-bit hash, used to make the device id from a
// per-process random key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace core::platform::siphash {

using Key = std::array<std::uint64_t, 2>;  // k0, k1 (each read little-endian from the 16 key bytes)

std::uint64_t hash13(const Key& key, std::span<const std::uint8_t> message);

}  // namespace core::platform::siphash
