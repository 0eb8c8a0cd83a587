#pragma once
// An opened media file: its path and the read-only descriptor it was opened with.
#include <expected>
#include <filesystem>

#include "io/error.hpp"
#include "io/fd.hpp"

namespace core::audio::opened {

struct Opened {
  std::filesystem::path path;
  io::Fd fd;
};

// Opens the path read-only.
std::expected<Opened, io::Error> open(const std::filesystem::path& p);

}  // namespace core::audio::opened

namespace core::audio {
using opened::Opened;
}
