#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

namespace core::disk {

// Free bytes for unprivileged users; QUORVEL_FREE_BYTES overrides the reading.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& p);
std::optional<bool> same_volume(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace core::disk
