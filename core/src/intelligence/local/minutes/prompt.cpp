#include "intelligence/local/minutes/prompt.hpp"

namespace core::intelligence::local::minutes {

std::string fenced(std::string_view value) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = value.find('\n', start);
    std::string_view line = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string_view bare = line;
    if (bare.ends_with('\r')) bare.remove_suffix(1);
    if (bare.starts_with("<<<") || bare.starts_with("@@") || bare.ends_with(">>>")) out += ' ';
    out += line;
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string fill_prompt(const words::Prompts& prompts, std::string_view name, const Pairs& values) {
  auto it = prompts.passes.find(name);
  if (it == prompts.passes.end()) return {};
  Pairs safe;
  safe.reserve(values.size());
  for (const auto& [n, v] : values) safe.emplace_back(n, fenced(v));
  return fill(it->second, safe);
}

}  // namespace core::intelligence::local::minutes
