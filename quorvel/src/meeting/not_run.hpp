#pragma once
// A job that could not run: which failures say so, and recording one in the
// meeting's queue and run log.
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "contract/session/queue.hpp"
#include "contract/session/session.hpp"

namespace quorvel::owed {

// The failures that kept a job from running at all (as opposed to a run that failed).
bool not_run_code(std::string_view code);

// Marks the queue entry (added first when `add_if_missing`) with the code and
// who, counting a try unless the job only could not start now; refreshes the
// notes when the entry changed; writes "intelligence_not_run" to the run log.
void run_one(const core::contract::session::Session& meeting, core::contract::session::Kind kind,
             std::string_view lang, const std::optional<std::string>& range, bool add_if_missing,
             std::string_view code, const std::optional<std::string>& who, const core::clock::Clock& clock);

}  // namespace quorvel::owed
