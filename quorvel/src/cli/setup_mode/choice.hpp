#pragma once
// Who writes a library's summaries and minutes, as a person chose it and
// before it is saved.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/setup_mode/terms.hpp"
#include "intelligence/agents/table.hpp"
#include "report/failure.hpp"
#include "report/failure_reports.hpp"
#include "text/white_space.hpp"

namespace quorvel::cli::setup_mode {

struct Nothing {};  // no mode asked for: the library keeps its setting
struct Skill {};
struct Local {};
struct Harness {
  const core::intelligence::agents::Row* agent = nullptr;
  std::optional<std::string> model;
  std::optional<std::string> effort;
};
struct Byok {
  std::string endpoint;
  std::string model;
  std::optional<std::string> key;
  // The environment variable the key comes from each time; the key is then
  // kept nowhere.
  std::optional<std::string> key_env;
};
// A result to print as it is (`--mode byok --test`).
struct Finished {
  setup::CommandOutcome outcome;
};
// Refused: the failure for the command to report.
struct Failed {
  Failure failure;
};

// A mode option refused as a usage error, naming the option.
inline Failed usage(std::string_view which, std::string_view text) { return Failed{cli::usage(which, text, true)}; }

// A mode option's value trimmed of white space; blank counts as absent.
inline std::optional<std::string> trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view t = core::text::trim_white_space(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

using BackendChoice = std::variant<Nothing, Skill, Local, Harness, Byok, Finished, Failed>;

}  // namespace quorvel::cli::setup_mode
