#pragma once
// The agreement to the Terms of Use and the Privacy Notice: recorded once per
// user in the app config, before anything is set up on a computer.
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "report/output.hpp"
#include "strings/fixed.hpp"

namespace quorvel::setup {

// What one step of setup adds to the command's result: JSON fields in order,
// sentences, and the exit code with the failure it stands for. The first step
// that fails decides the exit code; later steps still add what they say.
struct CommandOutcome {
  cli::Json fields = cli::Json::object();
  std::vector<std::string> sentences;
  int exit_code = 0;
  std::optional<std::string> code;
  std::optional<core::log::Cause> cause;

  void merge(const CommandOutcome& other);
};

// Printed as a result (also with a non-zero exit code, whose failure goes to
// the end-of-command log); gives the exit code.
int print_outcome(const CommandOutcome& outcome, const cli::OutputContext& ctx);

// Records the agreement now unless `current` (the stored value) already is
// one; gives the failed write ("cannot_write", 1).
[[nodiscard]]
std::expected<CommandOutcome, cli::Failure> accept_terms(const std::optional<std::string>& current, strings::Lang lang,
                                                         const core::clock::Clock& clock);

// Whether a stored value counts as agreed: not blank after trimming.
bool agreed(const std::optional<std::string>& value);

}  // namespace quorvel::setup

namespace quorvel::cli {

// The two lines that point to the terms, in the language.
std::vector<std::string> terms_links(strings::Lang lang);

// "terms_not_accepted" (4): nothing was set up for want of agreement.
Failure terms_not_accepted(strings::table::Sentence sentence, strings::Lang lang);

}  // namespace quorvel::cli
