#pragma once
// What of the machine's state may enter the package: a version only when it
// looks like a version number, and the names (never the values) of the
// program's own environment variables.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::diagnose {

// 1 to 32 bytes of ASCII digits, letters, ".", "-" and "+", beginning with a digit.
bool is_version_text(std::string_view text);

// The QUORVEL_ variables set, in the environment's order; a name of another
// form is "other".
std::vector<std::string> env_names();
// The same over a given environment ("NAME=value" entries, null-terminated).
std::vector<std::string> env_names_of(char** environment);

}  // namespace quorvel::diagnose
