#pragma once
// `delete <meetings...> [--confirm]`: whole meetings, with their recordings
// kept on this computer, into the Trash. Without --confirm it says what would
// go; with it, what still works on a meeting is stopped first, and a meeting
// whose work cannot be stopped is left and named.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::delete_ {

enum class Busy : std::uint8_t { recording, transcribing, finishing, working };

// Why a meeting cannot simply be moved now; nothing when it is idle.
std::optional<Busy> busy_reason(const core::contract::session::Session& meeting);
// A recorder is still starting the meeting: recording, no pid yet, preparing,
// and state.json written less than 30 s ago.
bool still_starting(const core::contract::session::Session& meeting, const core::contract::session::State& state);
// Ends the queue jobs working on the meeting; false when one survives.
bool stop_jobs(const core::contract::session::Session& meeting);

// Prints its answer; a failure comes back for the caller to report.
[[nodiscard]]
cli::Ended cmd_delete(const cli::LibraryOption& library, const std::vector<std::string>& names, bool confirm,
                      const cli::OutputContext& ctx, const core::clock::Clock& clock);

}  // namespace quorvel::delete_
