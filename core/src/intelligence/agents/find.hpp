#pragma once
// Finding the agent tools on this machine: the first executable of a row in
// the search folders, its version, and whether it is too old; every row at
// once; the tools present for the agent skill; where a tool was installed.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intelligence/agents/table.hpp"

namespace core::intelligence::agents {

struct Search {
  std::string path;  // PATH form
  std::filesystem::path root;
  std::optional<std::string> extensions;  // ";"-separated, never on this platform
  std::string platform;

  static Search here();
};

struct Seen {
  std::string id;
  std::filesystem::path path;
  std::string version;
  bool too_old = false;
};

std::vector<std::filesystem::path> names(const std::filesystem::path& folder, std::string_view executable,
                                         const std::optional<std::string>& extensions);
std::optional<std::filesystem::path> locate(const Row& row, const Search& search);
std::optional<Seen> find(const Row& row, const Search& search);
std::optional<std::string> parse_version(std::string_view text);
bool older(std::string_view version, std::string_view minimum);
std::vector<Seen> detect(const Search& search);
std::vector<std::pair<std::string_view, std::string_view>> present(const Search& search);
// "npm_global", "homebrew", "user_local" or "other".
std::string_view place_of(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

}  // namespace core::intelligence::agents
