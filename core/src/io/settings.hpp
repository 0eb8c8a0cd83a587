#pragma once
// The text of a settings file (a library's config.json, the app config).
//
// Settings are small: a file beyond `settings_max_bytes` is refused as
// too_large before any of it is read. Several steps of one command look at the
// same file (the language at start-up, the version gate before every write,
// the command itself); the text is read once and kept while the file on disk
// stays the same one (same inode, size and change times), so a file the
// process rewrites, or another process replaces, is read again. A file changed
// in the last few seconds is read every time, as its times cannot tell yet.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "io/error.hpp"

namespace core::io {

inline constexpr std::size_t settings_max_bytes = std::size_t{1} << 20;

[[nodiscard]] std::expected<std::string, Error> read_settings(const std::filesystem::path& p);

}  // namespace core::io
