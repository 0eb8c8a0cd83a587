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

// A candidate is close when its distance to the typed word is at most 2, at
// most half the typed word's length, and more than 1 only for words of 8
// characters or more: one slip in a short word, two in a long one (so "mc"
// finds "mic", "sttus" finds "status", but "x" finds nothing and "bogus" not
// "logs").
inline constexpr std::size_t max_suggestion_distance = 2;
inline constexpr std::size_t typed_per_edit = 4;
bool close_enough(std::string_view typed, std::string_view candidate);

// The nearest close candidates: those at the smallest distance found, in the
// given order, at most three.
std::vector<std::string> suggestions(std::string_view typed, std::span<const std::string> candidates);

}  // namespace quorvel::cli
