#pragma once
// Which meeting of a library is being recorded now: what background work
// makes way for. Reads other meetings' state files without their locks.
#include <filesystem>
#include <optional>

namespace quorvel::again {

// The first meeting folder of the library, in listing order, whose recorder
// is alive; none when the library cannot be listed or none records.
std::optional<std::filesystem::path> recording_meeting(const std::filesystem::path& library);

}  // namespace quorvel::again
