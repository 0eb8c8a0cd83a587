#pragma once
// Fitting a package under its size limit: the oldest log lines go first, in
// up to 16 rounds, then whole hang records, then whole crash summaries. The
// checks, system and settings files are never removed; a package that still
// does not fit is returned as it is.
#include <cstdint>
#include <expected>

#include "diagnose/bundle.hpp"
#include "io/error.hpp"

namespace quorvel::diagnose {

// The number of lines a round drops: ceil((1 - limit / size + 0.1) x lines), at least 1, at most all.
std::uint64_t lines_to_drop(std::uint64_t size, std::uint64_t limit, std::uint64_t lines);

// Changes the bundle's files and zip; fails only when the zip cannot be rebuilt.
[[nodiscard]] std::expected<void, core::io::Error> fit_to_limit(Bundle& bundle, std::uint64_t limit);

}  // namespace quorvel::diagnose
