/*
 * Measures transcript lines in model tokens and cuts them into consecutive windows. windows
 * gathers the counts and hands them to cut, which closes one window after another and asks
 * context_from where its leading context begins. The windows' own ranges follow each other without
 * gap or overlap; only the context repeats lines.
 */
#include "intelligence/local/minutes/windows.hpp"

#include <string_view>

#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::local::minutes {

namespace {

bool ends_sentence(std::string_view spoken) {
  const auto last = core::text::utf8::last(core::text::trim_white_space(spoken));
  if (!last) return false;
  static constexpr std::u32string_view ends = U"。！？….!?";
  return ends.find(last->cp) != std::u32string_view::npos;
}

}  // namespace

std::expected<Cut, Failure> windows(client::Model& model, const input::Input& input) {
  Cut out;
  out.counts.reserve(input.lines.size());
  for (const auto& line : input.lines) {
    auto n = model.tokens(line.whole);
    if (!n) return std::unexpected(n.error());
    out.counts.push_back(static_cast<std::uint64_t>(*n));
  }
  out.windows = cut(input.lines, out.counts);
  return out;
}

std::size_t context_from(const std::vector<std::uint64_t>& counts, std::size_t from) {
  std::uint64_t sum = 0;
  for (std::size_t i = from; i-- > 0;) {
    sum += counts[i];
    // Line i would go over the budget, so context starts after it. Counts 2000, 1500, 1000 with
    // from = 3 sum to 1000, 2500, 4500, giving 1.
    if (sum > context_budget) return i + 1;
  }
  return 0;
}

std::vector<Stretch> cut(const std::vector<input::Line>& lines, const std::vector<std::uint64_t>& counts) {
  std::vector<Stretch> out;
  const std::size_t n = std::min(lines.size(), counts.size());
  std::size_t from = 0;
  while (from < n) {
    std::uint64_t sum = 0;
    std::size_t i = from;
    for (;; ++i) {
      sum += counts[i];
      // The line that crosses the budget stays in this window. The last-line test also keeps
      // lines[i + 1] below in range.
      if (sum > hard_budget || i + 1 == n) break;
      if (sum > soft_budget && ends_sentence(lines[i].text) && lines[i + 1].speaker != lines[i].speaker) break;
    }
    std::size_t to = i + 1;
    if (to < n) {
      std::uint64_t rest = 0;
      for (std::size_t k = to; k < n; ++k) rest += counts[k];
      if (rest <= short_tail) to = n;
    }
    out.push_back({context_from(counts, from), from, to});
    from = to;
  }
  return out;
}

}  // namespace core::intelligence::local::minutes
