#pragma once
// A text cut into its lines, as the program's own files are read.
#include <string_view>
#include <vector>

namespace core::text {

// Split at line feeds, a carriage return just before one dropped with it; no
// empty line after a final feed. Views into `text`.
std::vector<std::string_view> lines(std::string_view text);

}  // namespace core::text
