#pragma once
// Bytes written as hexadecimal digits, as digests are shown and compared.
#include <cstdint>
#include <span>
#include <string>

namespace core::text {

// Each byte as two lowercase hex digits.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace core::text
