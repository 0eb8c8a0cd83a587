#pragma once
// Whole numbers written in ASCII decimal digits, as ids and counts are typed.
#include <cstdint>
#include <optional>
#include <string_view>

namespace core::text {

// ASCII digits only (after one "+" where `plus` allows it), within 32 bits;
// anything else, the empty text included, is none.
std::optional<std::uint32_t> decimal_u32(std::string_view t, bool plus = true);

}  // namespace core::text
