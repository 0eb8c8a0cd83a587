#pragma once
// The library version gate: nothing is created, written, moved, copied or
// removed inside a library newer than this build.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

#include "io/error.hpp"
#include "io/fd.hpp"

namespace core::contract::gate {

inline constexpr std::uint32_t this_version = 2;

using Result = std::expected<void, io::Error>;

// Nothing when the change may go ahead, else the TooNew refusal (kind read_only).
[[nodiscard]] Result check(const std::filesystem::path& p);
// Whether the folder's own settings hold a library_version above this build's, and the version read.
std::pair<bool, std::optional<std::uint64_t>> too_new(const std::filesystem::path& library);
std::optional<std::uint64_t> version(const std::filesystem::path& library);
// From now on, unreadable library settings met by the gate are also echoed (log/echo.hpp).
void say_unreadable_settings();

// Makes the folder and the missing ones above it, but never a meeting's or a
// library's own folder: when the folder that holds the path's `.quorvel` data
// folder is gone (moved or removed), nothing is made and the result is
// not_found, so that no skeleton is left where a library was.
[[nodiscard]] Result create_dir_all(const std::filesystem::path& p);
// Opens for appending, creating with mode 0666.
[[nodiscard]] std::expected<io::Fd, io::Error> open_append(const std::filesystem::path& p);
[[nodiscard]] Result remove_file(const std::filesystem::path& p);
[[nodiscard]] Result remove_dir(const std::filesystem::path& p);
[[nodiscard]] Result remove_dir_all(const std::filesystem::path& p);
[[nodiscard]] Result copy(const std::filesystem::path& from, const std::filesystem::path& to);
[[nodiscard]] Result rename(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace core::contract::gate
