#pragma once
// `prompt`: the whole prompt one task of a meeting gives a model, printed or
// written to --out, for the user's own agent to answer and hand back with
// `submit`. It reads only: no lock, no claim, nothing in the meeting changes.
#include <filesystem>
#include <optional>
#include <string>

#include "contract/session/session.hpp"
#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::prompt {

struct PromptArgs {
  std::string session;
  std::string task;
  std::optional<std::string> lang;
  std::optional<std::string> range;
  std::optional<std::filesystem::path> out;
};

// Prints the prompt or its answer; a failure comes back for the caller to report.
[[nodiscard]]
cli::Ended cmd_prompt(const cli::LibraryOption& library, const PromptArgs& args, const cli::OutputContext& ctx);

// Someone heard in the meeting has no name (or the files do not tell).
bool unnamed_speakers(const core::contract::session::Session& meeting);

}  // namespace quorvel::prompt
