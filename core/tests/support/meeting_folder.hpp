#pragma once
// A meeting folder in a library whose meta.json holds only "{}": one the core
// reads with every field at its default, for tests of its other records.
#include <filesystem>
#include <string_view>

#include "support/files.hpp"

namespace test_support {

// The folder name of the meeting "Weekly sync" of 2024-05-01 at 9:30.
inline constexpr std::string_view weekly_sync_folder = "20240501-0930-weekly-sync-ab12";

// Its path; the library and data folders are made on the way.
inline std::filesystem::path bare_meeting(const std::filesystem::path& library,
                                          std::string_view folder = weekly_sync_folder) {
  const auto dir = library / folder;
  spill(dir / ".quorvel" / "meta.json", "{}\n");
  return dir;
}

}  // namespace test_support
