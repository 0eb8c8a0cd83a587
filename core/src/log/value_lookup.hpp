#pragma once
// Paths classified against the program's own folders: kept apart from the
// value type so that the lowest layers (files and their errors) can carry
// values without depending on the machine's folders.
#include <filesystem>
#include <optional>

#include "log/value.hpp"

namespace core::log {

// The root a path lies in (the library when given, the program's folders, the
// home folder's well-known ones) and its file name when it is one of KNOWN_FILES.
Value path_value(const std::filesystem::path& p, const std::optional<std::filesystem::path>& library = std::nullopt);

}  // namespace core::log
