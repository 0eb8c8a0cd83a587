#pragma once
// What `start` is given on its command line, as the parser reads it.
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::cli::commands {

struct StartArgs {
  std::optional<std::string> title{};
  std::optional<std::string> source{};
  std::optional<std::string> until{};
  std::optional<std::string> participants{};
  bool stats = false;
  bool follow = false;
  bool summaries = false;
  std::optional<std::uint32_t> schedule{};
  bool operator==(const StartArgs&) const = default;
};

}  // namespace quorvel::cli::commands
