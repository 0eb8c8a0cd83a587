#pragma once
// Running a tool's short listing or help command, and reading the model
// listings it prints: the JSON catalogue of `codex`, tab-separated lines, the
// lines of `cursor`, the model lines and blocks of `opencode`, and the
// provider and model columns of `pi`.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intelligence/offers/offer.hpp"

namespace core::intelligence::offers {

struct Ran {
  std::string stdout_text;  // invalid UTF-8 replaced
  std::string stderr_text;
  bool ok = false;  // exited normally with status 0
};

// Runs the tool in a process group of its own, standard input from the null
// device, each output capped; nothing when it cannot start, outlives the
// limit, is stopped or cannot be waited for (its group is killed first).
std::optional<Ran> run_listing(const std::filesystem::path& tool, const std::vector<std::string>& args,
                               const OfferLimits& limits);

Listed codex_models(std::string_view text);
std::vector<Model> lines(std::string_view text);
std::vector<std::string> cursor_models(std::string_view text);
Listed opencode_models(std::string_view text);
std::vector<std::string> pi_models(std::string_view text);

}  // namespace core::intelligence::offers
