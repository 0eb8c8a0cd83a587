#pragma once
// What killed downloads leave in the models folder: archive scratch folders
// ("….unpack-<pid>") and the engine's temporary files ("….tmp-<pid>") inside
// model folders. A leftover whose process still runs is another download at
// work and is never touched; resumable ".part" files are not leftovers.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::setup {

// Sorted.
std::vector<std::filesystem::path> scan_partials(const std::filesystem::path& models_dir);
// The leftovers relative to the models folder, as text.
std::vector<std::string> partial_downloads(const std::filesystem::path& models_dir);
// Removes them; the bytes of those removed.
std::uint64_t sweep_partial_downloads(const std::filesystem::path& models_dir);

// The bytes of the files under a folder, links to folders followed once each.
std::uint64_t dir_bytes(const std::filesystem::path& folder);

}  // namespace quorvel::setup
