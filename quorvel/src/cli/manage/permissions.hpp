#pragma once
// `permissions`, `permissions ask` and the hidden `_hear-tone`: where the two
// capture permissions stand, asking for them, and the end-to-end check of the
// system track. Every answer comes from a child of this program.
#include <optional>

#include "cli/grammar/records.hpp"
#include "cli/output.hpp"
#include "setup/terms.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli::manage {

// {"permissions": [mic row, system row]} with one sentence per track.
setup::CommandOutcome permissions_status(const OutputContext& ctx);

int cmd_permissions(const commands::Permissions& command, const OutputContext& ctx);

// Asks for both, the microphone first; nothing when the wait was stopped.
std::optional<setup::CommandOutcome> ask_permissions(strings::Lang lang);

// `permissions ask`: the outcome, or the interruption when Ctrl-C stopped the wait.
std::expected<setup::CommandOutcome, Failure> cmd_permissions_ask(strings::Lang lang);

int cmd_hear_tone(bool here);

}  // namespace quorvel::cli::manage
