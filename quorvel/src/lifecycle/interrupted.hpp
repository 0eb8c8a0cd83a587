#pragma once
// Ctrl-C in a command that started a recorder and stays with it: the recorder
// is asked to stop, waited for a little, and what remains is reported as the
// failure "interrupted" on standard output (the meeting itself is fine). The
// shortest form of that report is what a `stop --wait` given up on prints.
#include <optional>
#include <string>

#include "clock.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/session.hpp"
#include "report/output.hpp"
#include "spawn/spawn.hpp"
#include "strings/cmd.hpp"
#include "strings/lang.hpp"

namespace quorvel::lifecycle {

struct Counts {
  std::uint64_t utterances = 0;
  std::uint64_t recognised = 0;
  std::uint64_t speakers = 0;
};

// The summary fields of a meeting added to an "interrupted" report.
cli::Fields session_fields(const core::contract::session::Session& meeting, std::string_view state_word,
                           std::optional<core::contract::session::StopReason> stop_reason, const Counts& counts,
                           std::optional<double> reached, bool stopped_early);

// Stops this command's own recorder after Ctrl-C; gives 0 when the meeting
// turned out to have ended by itself (its run report printed), else the failure
// "interrupted", with the figures of --stats as its further lines. `rerun` is
// the command that would transcribe the same file again; `full_speed` a file
// transcribed without real-time pacing. The caller has installed
// cli::catch_interrupts.
[[nodiscard]] cli::Ended stop_after_interrupt(const spawn::Recorder& recorder,
                                            const core::contract::session::Session& meeting,
                                            const strings::Cmd& prefix, bool stats_wanted, cli::Progress& progress,
                                            const std::optional<std::string>& rerun, bool full_speed,
                                            const cli::OutputContext& ctx,
                                            const core::clock::Clock& clock = core::clock::system());

// The failure "interrupted" of a wait given up on while the meeting is still being saved.
cli::Failure stopped_waiting(const core::contract::session::Session& meeting, strings::Lang lang,
                             const std::string& status_command,
                             const core::clock::Clock& clock = core::clock::system());

}  // namespace quorvel::lifecycle
