#pragma once
// Whole-file reads and whole-buffer writes on plain descriptors.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "io/error.hpp"

namespace core::io {

// Every byte of the file. A plain read: it never waits for a cloud placeholder,
// so callers that must wait ask first.
std::expected<std::string, Error> read_all(const std::filesystem::path& p);

// Writes all of `bytes`, going on after interruptions and short writes; a write
// that makes no progress fails.
std::expected<void, Error> write_all(int fd, std::string_view bytes);

}  // namespace core::io
