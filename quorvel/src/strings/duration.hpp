#pragma once
// Lengths of time in words: seconds, minutes, or hours and minutes.
#include <string>

#include "strings/lang.hpp"

namespace quorvel::strings {

// A length in seconds, rounded to whole seconds; lengths from an hour drop
// their seconds. Negative lengths read as 0, lengths that are not finite as 0.
std::string duration(Lang lang, double seconds);

}  // namespace quorvel::strings
