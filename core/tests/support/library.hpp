#pragma once
// A library folder as a new library starts: its settings file in the data
// folder, in one language, the minutes left to the user's own assistant.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/files.hpp"

namespace test_support {

// The settings file's text.
inline std::string library_settings(std::string_view lang = "en") {
  return R"({"library_version": 2, "default_lang": ")" + std::string(lang) + R"(", "intelligence": {"mode": "skill"}})";
}

// Makes `dir` such a library (its settings replaced when it is one).
inline void make_library(const std::filesystem::path& dir, std::string_view lang = "en") {
  spill(dir / ".quorvel" / "config.json", library_settings(lang));
}

}  // namespace test_support
