#pragma once
// `permissions`, `permissions ask` and the hidden `_hear-tone`: where the two
// capture permissions stand, asking for them, and the end-to-end check of the
// system track. Every answer comes from a child of this program.
#include <optional>
#include <span>
#include <string>

#include "capture.hpp"

#include "cli/grammar/records.hpp"
#include "cli/setup_mode/terms.hpp"
#include "report/output.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli::manage {

// {"permissions": [mic row, system row]} with one sentence per track.
setup::CommandOutcome permissions_status(const OutputContext& ctx);

[[nodiscard]] Ended cmd_permissions(const commands::Permissions& command, const OutputContext& ctx);

// No sound server answers, which is then why a standing could not be read;
// asked only once one could not.
bool no_sound_server(std::span<const core::capture::Standing> standings);
// The sentence `permissions` says of a standing that could not be read
// because no sound server answers.
std::string no_sound_server_sentence(strings::Lang lang, core::capture::Which track);

// Asks for both, the microphone first; nothing when the wait was stopped.
std::optional<setup::CommandOutcome> ask_permissions(strings::Lang lang);

// `permissions ask`: the outcome, or the interruption when Ctrl-C stopped the wait.
[[nodiscard]] std::expected<setup::CommandOutcome, Failure> cmd_permissions_ask(strings::Lang lang);

// One JSON line on standard output whatever happened, its exit code the answer's.
[[nodiscard]] Ended cmd_hear_tone(bool here);

}  // namespace quorvel::cli::manage
