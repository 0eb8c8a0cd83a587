/*
 * Fills a named pass template: an unknown name ends early with an empty text, otherwise the values
 * are fenced into a copy before filling.
 */
#include "intelligence/local/minutes/prompt.hpp"

#include "intelligence/local/input.hpp"

namespace core::intelligence::local::minutes {

std::string fill_prompt(const words::Prompts& prompts, std::string_view name, const Pairs& values) {
  auto it = prompts.passes.find(name);
  if (it == prompts.passes.end()) return {};
  Pairs safe;
  safe.reserve(values.size());
  for (const auto& [n, v] : values) safe.emplace_back(n, input::fenced(v, true));
  return fill(it->second, safe);
}

}  // namespace core::intelligence::local::minutes
