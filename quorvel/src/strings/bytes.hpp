#pragma once
// Byte counts as people read them.
#include <cstdint>
#include <string>

namespace quorvel::strings {

// Decimal units rounded down to one decimal: "1.5 GB", "2 GB", "999.9 MB", "999 B".
std::string human_bytes(std::uint64_t n);

}  // namespace quorvel::strings
