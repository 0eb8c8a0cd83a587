/*
 * Finds the candidates nearest to a mistyped word. suggestions passes the list through
 * close_enough, which turns an edit distance into a yes or no by the typed word's length, then
 * sorts what is left and keeps the nearest group. Nothing is stored between calls.
 */
#include "cli/grammar/suggest.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::cli {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Optimal string alignment: three rows suffice for the swap of neighbours.
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<std::size_t> before(m + 1), prev(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      // Two crossed neighbours: "sa" against "as" costs before[0] + 1 = 1 here, not the 2 of two
      // substitutions.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows: before takes row i - 1, prev takes row i, and cur gets the oldest as
    // scratch. The result is therefore read from prev, also when a is empty.
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  return prev[m];
}

bool close_enough(std::string_view typed, std::string_view candidate) {
  const std::size_t d = edit_distance(typed, candidate);
  const std::size_t allowed = std::clamp<std::size_t>(typed.size() / typed_per_edit, 1, max_suggestion_distance);
  return d <= allowed && 2 * d <= typed.size();
}

std::vector<std::string> suggestions(std::string_view typed, std::span<const std::string> candidates) {
  std::vector<std::pair<std::size_t, std::size_t>> found;  // distance, index
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i] == typed) continue;
    if (close_enough(typed, candidates[i])) found.emplace_back(edit_distance(typed, candidates[i]), i);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (const auto& [d, i] : found) {
    if (out.size() == 3 || d > found.front().first) break;
    if (std::find(out.begin(), out.end(), candidates[i]) == out.end()) out.push_back(candidates[i]);
  }
  return out;
}

}  // namespace quorvel::cli
