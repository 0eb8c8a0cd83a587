#pragma once
// The language a meeting's notes are written in: its library's.
#include <filesystem>

#include "strings/lang.hpp"

namespace quorvel::cli {

// The language of the library holding a meeting folder (its parent).
strings::Lang lang_of_library(const std::filesystem::path& meeting_folder);

}  // namespace quorvel::cli
