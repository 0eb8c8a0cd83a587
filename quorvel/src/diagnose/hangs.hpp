#pragma once
// Hang records of the companion app, copied through a line filter that lets
// only lines of known shapes through and reduces their free text, so that
// paths, titles and other personal text stay out of the package.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnose/bundle.hpp"

namespace quorvel::diagnose {

// The filtered text of one record (home folder as "~").
std::string filtered_hang(std::string_view text, const std::optional<std::string>& home);
// One record as a "hangs/…" file; nothing when it cannot be read.
std::optional<File> hang_entry(const std::filesystem::path& hangs, std::size_t position, std::string_view name,
                               const std::optional<std::string>& home);
// Every ".txt" record of the folder, names in byte order.
std::vector<File> hang_files(const std::filesystem::path& hangs, const std::optional<std::string>& home);

}  // namespace quorvel::diagnose
