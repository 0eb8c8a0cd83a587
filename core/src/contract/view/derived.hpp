#pragma once
// The notes are derived files: each is replaced only when its text changed,
// so that watchers and syncing drives see nothing for a note that came out
// the same.
#include <expected>
#include <filesystem>
#include <string_view>

#include "io/error.hpp"

namespace core::contract::view {

// Replaces the file when it does not hold exactly `text` (given a final
// newline when it lacks one). The version gate decides either way, as it
// would for the write.
[[nodiscard]] std::expected<void, io::Error> write_if_changed(const std::filesystem::path& p, std::string_view text);

}  // namespace core::contract::view
