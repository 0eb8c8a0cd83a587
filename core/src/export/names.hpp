#pragma once
// The name an export takes in a folder: the meeting's shown name made safe for
// every common file system, then the first of "stem", "stem 2", "stem 3" ...
// that nothing occupies.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "io/error.hpp"

namespace core::exporting::names {

// The shown name with characters file systems refuse made "-", white space
// and dots trimmed from the ends, cut to 200 bytes on a character boundary;
// `fallback`, unchanged, when nothing is left.
std::string stem(std::string_view shown, std::string_view fallback);

// The n-th candidate path: "stem.ext" for 1, "stem n.ext" after that.
std::filesystem::path candidate(const std::filesystem::path& folder, std::string_view stem,
                                std::optional<std::string_view> ext, unsigned long long n);

// Moves `staged` (a file or a folder) to the first candidate that is free at
// the moment of the move: the move itself refuses a taken name, so two
// callers never land on the same one and nothing is ever replaced. Gives the
// path it took; a failure other than a taken name stops it.
[[nodiscard]]
std::expected<std::filesystem::path, io::Error> place_free(const std::filesystem::path& staged,
                                                           const std::filesystem::path& folder, std::string_view stem,
                                                           std::optional<std::string_view> ext);

// Moves `staged` to `target` only if nothing is there.
[[nodiscard]]
std::expected<void, io::Error> move_no_replace(const std::filesystem::path& staged, const std::filesystem::path& target);

}  // namespace core::exporting::names
