#pragma once
// The agent back end of a library: its agent settings checked against the
// tool table, the tool found on this computer and the chosen model and effort
// checked against what it offers. Every refusal carries its machine code, the
// setting it concerns, a sentence and an exit code; nothing is started.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "contract/session/config.hpp"
#include "intelligence/agents/find.hpp"
#include "intelligence/agents/table.hpp"
#include "report/output.hpp"
#include "strings/cmd.hpp"
#include "strings/lang.hpp"

namespace quorvel::intel {

struct AgentBackend {
  core::intelligence::agents::Seen seen;
  const core::intelligence::agents::Row* row = nullptr;
};


// The trimmed, non-empty model and effort of the settings.
core::intelligence::agents::Choice agent_choice(const core::contract::session::Intelligence& settings);
// What the tool runs with: a tool whose effort applies only to its default
// model gets the model alone when both are set.
core::intelligence::agents::Choice agent_choice(const core::contract::session::Intelligence& settings,
                                                const core::intelligence::agents::Row& row);
// Whether `agent_choice` with the row leaves the set effort out.
bool effort_left_out(const core::contract::session::Intelligence& settings,
                     const core::intelligence::agents::Row& row);

[[nodiscard]]
std::expected<AgentBackend, cli::Failure> agent_backend(const core::contract::session::Intelligence& settings,
                                                          const strings::Cmd& cmd, strings::Lang lang);

}  // namespace quorvel::intel
