#pragma once
// The two steps every move of a folder of ours takes for each entry: the
// folders on the way made without following a link, and a file copied
// through a temporary beside it, never following the source.
#include <expected>
#include <filesystem>

#include "contract/relocate/targets.hpp"
#include "io/error.hpp"

namespace core::contract::relocate {

// Makes every missing folder from `base` down to base/rel, never through a
// link: an entry on the way that is not a real folder fails the step.
[[nodiscard]] std::expected<void, io::Error> ensure_dirs(const std::filesystem::path& base, const std::filesystem::path& rel);
// Copies bytes and permission bits (and the modification time `seen` names)
// through a temporary made by exclusive creation beside the copy, renamed onto it.
[[nodiscard]] std::expected<void, io::Error> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                                       const File& seen);

}  // namespace core::contract::relocate
