#pragma once
// The tests' prompt templates folder (core/tests/data/prompts: the general
// templates, and under "local" the words and pass templates of "zh" and "en"),
// copied into a test's own folder so that a test may change it.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "intelligence/local/words.hpp"

namespace local_test {

inline std::filesystem::path prompts_data() {
  const char* data = std::getenv("QUORVEL_TEST_DATA");
  if (!data) throw std::runtime_error("QUORVEL_TEST_DATA is not set");
  return std::filesystem::path(data) / "prompts";
}

// The copy's local prompts folder.
inline std::filesystem::path copy_prompts(const std::filesystem::path& into) {
  std::filesystem::copy(prompts_data(), into / "prompts", std::filesystem::copy_options::recursive);
  return into / "prompts" / "local";
}

// The shipped fixture's prompts of one language, read as a job reads them.
inline core::intelligence::local::words::Prompts prompts(std::string_view lang) {
  auto p = core::intelligence::local::words::load(prompts_data() / "local", lang);
  if (!p) throw std::runtime_error("the test prompts do not load: " + p.error().said().value_or(""));
  return std::move(*p);
}

}  // namespace local_test
