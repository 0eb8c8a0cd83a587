#pragma once
// A job's transcript cut into windows measured in the model's own tokens: a
// window closes past a hard budget, or past a soft one at a sentence end where
// the speaker changes; a short rest joins the last window; each window but the
// first repeats the lines before it, up to a budget, for context.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "intelligence/local/client.hpp"
#include "intelligence/local/failure.hpp"
#include "intelligence/local/input.hpp"
#include "intelligence/local/minutes/window.hpp"

namespace core::intelligence::local::minutes {

inline constexpr std::uint64_t hard_budget = 3449;     // a window closes once its sum is above
inline constexpr std::uint64_t soft_budget = 2549;     // above it, a sentence end before a new speaker closes it
inline constexpr std::uint64_t short_tail = 1049;      // a rest this small joins the window before it
inline constexpr std::uint64_t context_budget = 3000;  // the most tokens of leading context

struct Cut {
  std::vector<Stretch> windows;
  std::vector<std::uint64_t> counts;  // one per line
};

// Every line's token count asked of the model, one after the other, then the
// cut; the first failed count ends it.
[[nodiscard]] std::expected<Cut, Failure> windows(client::Model& model, const input::Input& input);

// The windows of lines with these counts.
std::vector<Stretch> cut(const std::vector<input::Line>& lines, const std::vector<std::uint64_t>& counts);

// Where the context of a window starting at `from` begins: the lines just
// before it while their counts stay within the context budget.
std::size_t context_from(const std::vector<std::uint64_t>& counts, std::size_t from);

}  // namespace core::intelligence::local::minutes
