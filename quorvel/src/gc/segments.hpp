#pragma once
// Which files of a meeting's audio folder are recorded segments that a given
// list of names does not account for: the leftovers audio clean-up finds.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::gc {

// A regular file named like a segment ("mic-12.wav", "system-0.wav") and not
// among `keep`. `name` is the entry's file name read leniently as text.
bool unlisted_segment(std::span<const std::string> keep, const std::filesystem::path& path, std::string_view name);

}  // namespace quorvel::gc
