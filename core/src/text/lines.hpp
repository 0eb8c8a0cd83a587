#pragma once
// A text cut into its lines: the one rule for every file, log and output read.
#include <string_view>
#include <vector>

namespace core::text {

// Split at line feeds. A carriage return right before a feed, and a lone one
// at the very end, belong to the line ending, not the line; no empty line
// after a final feed, none for an empty text. Views into `text`.
std::vector<std::string_view> lines(std::string_view text);

}  // namespace core::text
