#pragma once
// What a meeting sealed from a command is owed once it is over, by the same
// rules the recorder's own finishing follows, kept apart from the job
// runners so that the commands that seal do not depend on them.
#include <optional>
#include <string_view>

#include "contract/session/config.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"

namespace quorvel::lifecycle {

// Names (when a speaker has none), then the minutes, then their translation.
void owe_intelligence(core::contract::session::State& state, const core::contract::session::Config& config,
                      const core::contract::session::Session& session);

// This program writes the library's minutes itself (not an agent of the user's).
bool writes_minutes_itself(const core::contract::session::Config& config);

// The run log's word for how a recording ended.
std::string_view stopped_by(const std::optional<core::contract::session::StopReason>& reason);

}  // namespace quorvel::lifecycle
