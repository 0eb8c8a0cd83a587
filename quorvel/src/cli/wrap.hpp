#pragma once
// Text wrapped to a terminal's columns: at spaces, and between the characters
// of wide scripts (each two columns), never before closing punctuation.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::cli {

// The text wrapped at `width` columns; every line after the first starts with
// `indent`, and the first has `first_used` columns taken already. Lines of the
// text stay lines; an indented entry line ("   6  meaning") continues under its
// own text. A word wider than the width stands alone on its line.
std::string wrap(std::string_view text, std::size_t width, std::string_view indent, std::size_t first_used = 0);

}  // namespace quorvel::cli
