#pragma once
// The chooser of the first run's questions with fixed answers. On a terminal
// the answers are listed with a mark that the arrow keys or a digit move and
// Return confirms, redrawn in place, the terminal in its key-at-a-time mode
// only that long; without one, numbered lines and a number typed on a line.
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/first_run/input.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli::first_run::select {

struct Choice {
  std::string label;
  std::vector<std::string> lines;          // description lines
  std::optional<std::string> unavailable;  // cannot be picked: this is shown instead
  std::optional<std::string> tag;          // after the label, only with `unavailable`
};

enum class KeyKind { up, down, enter, digit, end, other };
struct Key {
  KeyKind kind = KeyKind::other;
  int digit = 0;
};

// The answer's number counted from 1, or why there is none.
using Picked = std::variant<std::size_t, Why>;

// `fallback`: the default answer, counted from 1, or none.
Picked choose(Input& input, strings::Lang lang, const std::vector<Choice>& answers, std::optional<std::size_t> fallback);

// The list as printed, `marked` counted from 1 (0: none).
std::vector<std::string> lines(strings::Lang lang, const std::vector<Choice>& answers, std::size_t marked);
// Redraws on standard error over the rows drawn before; updates `drawn`.
void draw(std::size_t& drawn, const std::vector<std::string>& lines, const std::optional<std::string>& footer);
// Complete keys taken from the front of `buffer`; an unfinished escape sequence stays.
std::vector<Key> keys(std::string& buffer);
// Full-width digits as ASCII digits.
std::string ascii_digits(std::string_view text);
// The rows a line takes on a terminal this wide.
std::size_t rows_of(std::string_view line, std::size_t width);

}  // namespace quorvel::cli::first_run::select
