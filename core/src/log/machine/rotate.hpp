#pragma once
// Size-based rotation of the machine log into quorvel.log.1 .. .4 under
// rotate.lock: the program hands it to the log when it opens it.
#include <cstdint>
#include <filesystem>

#include "io/fd.hpp"

namespace core::log::machine::rotate {

// A machine::Rotation: rotates `log` when the open `file` has reached `limit`
// and gives the file to write into (empty: the line is lost).
io::Fd if_full(io::Fd file, const std::filesystem::path& log, std::uint64_t limit);

}  // namespace core::log::machine::rotate
