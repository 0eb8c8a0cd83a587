#include "intelligence/local/minutes/window.hpp"

#include "intelligence/local/text.hpp"

namespace core::intelligence::local::minutes {

void count(Diagnostics& diagnostics, std::string_view name) {
  auto it = diagnostics.find(name);
  if (it == diagnostics.end())
    diagnostics.emplace(std::string(name), 1);
  else
    ++it->second;
}

std::string joined_lines(const std::vector<input::Line>& lines, std::size_t first, std::size_t end) {
  std::string out;
  for (std::size_t i = first; i < end; ++i) {
    if (i > first) out += '\n';
    out += lines[i].whole;
  }
  return out;
}

std::string window_text(const std::vector<input::Line>& lines, Stretch s, const words::Words& words) {
  std::string own = words.own_head + "\n" + joined_lines(lines, s.from, s.to);
  if (s.context_from == s.from) return own;
  return words.earlier_head + "\n" + joined_lines(lines, s.context_from, s.from) + "\n\n" + own;
}

std::optional<std::string> remove_cjk(std::string_view t) { return text::without_cjk(t); }

std::string check_cjk(std::string t, std::string_view lang, Diagnostics& diagnostics) {
  if (lang != "en") return t;
  auto removed = remove_cjk(t);
  if (!removed) return t;
  count(diagnostics, "cjk_removed");
  return std::move(*removed);
}

}  // namespace core::intelligence::local::minutes
