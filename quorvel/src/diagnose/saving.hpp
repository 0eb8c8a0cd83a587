#pragma once
// A package as a zip (its manifest first, then every file in order) and saved
// packages in the diagnostics folder of the app-data folder: a free name made
// from a prefix and the local time, written through a hidden temporary file,
// and only the three newest of each prefix kept.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clock.hpp"
#include "diagnose/bundle.hpp"
#include "io/error.hpp"

namespace quorvel::diagnose {

inline constexpr std::string_view diagnostics_prefix = "quorvel-diagnostics-";
inline constexpr std::string_view feedback_prefix = "quorvel-feedback-";

std::filesystem::path diagnostics_dir(const std::filesystem::path& app_data);

// The manifest's text.
std::string manifest(const Bundle& bundle);
// Rebuilds the bundle's zip; on failure its earlier bytes stay.
[[nodiscard]] std::expected<void, core::io::Error> write_zip(Bundle& bundle);

// (stem, number): "x-2.zip" is (x, 2), "x.zip" is (x, 1).
std::pair<std::string, std::uint64_t> bundle_key(std::string_view file_name);
std::optional<std::uint64_t> bundle_number(std::string_view file_name, std::string_view stem);
// Removes all but the three newest packages of the prefix; never fails.
void prune(const std::filesystem::path& folder, std::string_view prefix);

// Free bytes of a folder's volume, asked through this seam so tests can fill the disk.
using FreeBytes = std::optional<std::uint64_t> (*)(const std::filesystem::path&);

[[nodiscard]]
std::expected<std::filesystem::path, core::io::Error> save_bundle(const std::filesystem::path& app_data,
                                                                  std::string_view zip, std::string_view prefix,
                                                                  const core::clock::Clock& clock,
                                                                  FreeBytes free_bytes = nullptr);

}  // namespace quorvel::diagnose
