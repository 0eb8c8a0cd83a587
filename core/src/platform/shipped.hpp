#pragma once
// The folders the program ships beside itself, found from its own file
// (/proc/self/exe), never from where it was built, so that an installed tree
// keeps working wherever it is copied: share/quorvel/<name> one folder up from
// the program (the build tree lays its copies out so) and the bundle's
// Resources/<name> (lib/quorvel/Resources in the Linux install).
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace core::platform::shipped {

// The places `name` may be for the program at `program` (its canonical form
// when it has one), in order; none when the program has no folder.
std::vector<std::filesystem::path> candidates(const std::filesystem::path& program, std::string_view name);
// This program's own file; nothing when /proc/self/exe cannot be read.
std::optional<std::filesystem::path> program();
// The first of this program's candidates for `name` that holds `marker` as a regular file.
std::optional<std::filesystem::path> folder(std::string_view name, std::string_view marker);

}  // namespace core::platform::shipped
