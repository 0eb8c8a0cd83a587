#pragma once
// doctor's rows on where recordings go: can the recordings folder take files,
// has its disk room to record; and for a library, the library's retention
// applied and the size of what it keeps.
#include "cli/manage/doctor/ground.hpp"

namespace quorvel::cli::manage::doctor {

// Recording needs this much free space.
inline constexpr std::uint64_t disk_floor = 2'000'000'000;

// The recordings folder row (with a library) and the disk row.
void disk_rows(Ground& g);

// The app-data folder, only while an earlier version's folder is still there
// beside it or in use for lack of room at the new place.
void app_data_row(Ground& g);

// The library's recordings after the retention was applied (unless list-only):
// the report's `audio` object and up to two lines.
struct Recordings {
  Json audio;
  std::vector<std::string> lines;
};
Recordings recordings(const Ground& g);

}  // namespace quorvel::cli::manage::doctor
