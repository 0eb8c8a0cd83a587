#pragma once
// `stop [meeting] [--wait]`: tells a meeting's recorder to stop (over its
// control socket, SIGTERM when it does not answer), says at once whether it
// took the stop, or with --wait follows the meeting until it is done and
// reports what was kept. A meeting whose recorder is gone is sealed here.
// `stop --discard` throws away an unfinished transcription of a file.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "clock.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "json/strict.hpp"
#include "library/library.hpp"
#include "report/output.hpp"
#include "strings/cmd.hpp"
#include "strings/lang.hpp"

namespace quorvel::lifecycle {

// The exit of the answer printed, or the failure, unprinted.
[[nodiscard]]
cli::Ended cmd_stop(const cli::LibraryOption& library, const std::optional<std::string>& meeting, bool wait,
                    const cli::OutputContext& ctx, const core::clock::Clock& clock);

[[nodiscard]]
cli::Ended stop_discard(const cli::LibraryOption& library, const std::optional<std::string>& meeting,
                        const cli::OutputContext& ctx, const core::clock::Clock& clock);

// Whether the pid in state.json is this meeting's own recorder on this computer.
bool our_recorder(const core::contract::session::Session& meeting, const core::contract::session::State& state);

// Polls state.json for `limit`: the recorder has taken the stop once the state
// leaves recording or says `stopping`, or its run log says it is stopping (a
// device change's `interrupted` does not count).
// `detail` (when given) keeps the last detail a read showed.
bool stop_taken(const core::contract::session::Session& meeting,
                std::chrono::milliseconds limit = std::chrono::seconds(2),
                std::optional<core::contract::session::Detail>* detail = nullptr);

// The one-line progress sentence while a command waits on a meeting.
std::string progress_text(strings::Lang lang, const core::contract::session::Session& meeting,
                          std::chrono::steady_clock::time_point started);

// SIGKILL (hard) or SIGTERM to a pid that runs this program, then waits up to
// `limit` for it to go; true when it is gone. Another program's pid is never signalled.
bool end_process(std::int32_t pid, bool hard, std::chrono::milliseconds limit);

// What waiting for the minutes after a stop came to.
struct MinutesWait {
  bool gave_up = false;
  std::optional<core::json::Json> value;
};
struct Presses {
  std::string status_command;
  std::uint32_t counted_from = 0;
  bool shown = false;
};
MinutesWait wait_for_minutes(const std::filesystem::path& library, const core::contract::session::Session& meeting,
                             const strings::Cmd& prefix, const cli::OutputContext& ctx, cli::Progress& progress,
                             Presses& presses, std::uint64_t run_log_size);

}  // namespace quorvel::lifecycle
