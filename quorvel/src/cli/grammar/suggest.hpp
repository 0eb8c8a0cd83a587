#pragma once
// Close names for a mistyped command or option.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::cli {

// The edit distance of two texts, counted in bytes: insertions, deletions,
// substitutions and swaps of two neighbours each cost one.
std::size_t edit_distance(std::string_view a, std::string_view b);

// A candidate is close when its distance to the typed word is at most 2 and
// at most half the typed word's length (so "mc" finds "mic" but "x" finds
// nothing).
inline constexpr std::size_t max_suggestion_distance = 2;
bool close_enough(std::string_view typed, std::string_view candidate);

// The nearest close candidates: those at the smallest distance found, in the
// given order, at most three.
std::vector<std::string> suggestions(std::string_view typed, std::span<const std::string> candidates);

}  // namespace quorvel::cli
