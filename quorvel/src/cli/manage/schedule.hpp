#pragma once
// `schedule add|list|remove|off`: this computer's recording schedules, each an
// entry of schedules.json and a timer of the user's service manager.
#include <optional>

#include "cli/grammar/records.hpp"
#include "clock.hpp"
#include "contract/render/zone.hpp"
#include "library/library.hpp"
#include "report/output.hpp"
#include "schedule/agents.hpp"
#include "schedule/store.hpp"

namespace quorvel::cli::manage {

// Prints its answer; gives its failure back unprinted.
[[nodiscard]] Ended schedule_command(const LibraryOption& library, const commands::ScheduleAction& action,
                                     const OutputContext& ctx, const core::clock::Clock& clock,
                                     schedule::Runner& runner);

// id, at, weekdays, seconds, library, then title and next when there are.
Json schedule_json(const schedule::Entry& entry, std::optional<std::chrono::sys_seconds> next);
// "09:30 every day, for 1 hour" or "09:30 on Monday, Thursday, for 1 hour 30 minutes".
std::string schedule_said(strings::Lang lang, const schedule::Schedule& schedule);
// The next start as words, in the zone's own offset at that instant.
std::string next_said(strings::Lang lang, std::chrono::sys_seconds next, const core::contract::render::Zone& zone);

}  // namespace quorvel::cli::manage
