#pragma once
// Finishing a recorded meeting once its capture has ended: under the
// meeting's session lock, state.json finalizing, the transcript and audio
// manifest sealed, the stop reason recorded, the meeting finalised and its
// notes regenerated, meta.json done; then the lock released, the "sealed"
// event, state.json done with the jobs the meeting is owed, and the
// background jobs started. The recorder holds no session lock before this.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "contract/lock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "contract/session/transcript.hpp"
#include "io/error.hpp"
#include "log/run_log.hpp"
#include "pipeline/chain.hpp"
#include "pipeline/finalize.hpp"
#include "pipeline/stats.hpp"
#include "run/done.hpp"
#include "run/failure.hpp"
#include "run/finalize.hpp"
#include "strings/lang.hpp"

namespace quorvel::run {

using core::contract::session::StopReason;

// Why finishing failed; the recorder turns it into its failure report.
struct FinishError {
  enum class Kind { locked, state_unreadable, cannot_write };
  Kind kind = Kind::cannot_write;
  std::optional<core::contract::lock::LockError> lock;  // locked
  std::optional<core::io::Error> io;                    // state_unreadable, cannot_write
};

// How the recording ended, as the run log words it: "end-of-input" when the
// capture ran out, else "stop", "agent", "until", "disk", "crash", "capture_lost".
std::string_view stop_word(const std::optional<StopReason>& reason);

// What the live run's main loop leaves when capture has ended.
struct LiveEnd {
  core::pipeline::Outcome outcome;
  core::contract::session::AudioManifest manifest;
  double position_s = 0.0;
  core::clock::Time stopped_at{};
  std::optional<StopReason> reason;
  // Instead of the stop reason's word, when something else ended the recording.
  std::optional<std::string_view> stopped_by;
};

struct Finishing {
  const core::contract::session::Session& session;
  const core::contract::session::Config& config;
  const core::clock::Clock& clock;
  const core::log::RunLog* run_log = nullptr;
  strings::Lang lang;
  core::pipeline::finalize::Progress* steps = nullptr;  // state.json's detail and progress
  FinalizeOptions finalize;
  // The interval summary child still running, if any: it is ended, never waited for.
  std::optional<pid_t> summary_child;
  std::string_view route = "-";  // "signal", "socket" or "-"
  std::uint32_t first_signal = 0;
};

std::expected<void, FinishError> finish_live(const Finishing& f, const LiveEnd& end);

// The recorder's failure report of a finishing that failed.
Failure failure_of(const FinishError& err, strings::Lang lang, const core::contract::session::Session& session);

// ---- the pieces, also used by the other ways a meeting ends (more in run/done) ----

// Starts `_after` for the minutes, names and translations the meeting owes,
// when this program writes them itself; logged in the run log.
void start_after(const core::contract::session::Session& session, const core::contract::session::Config& config,
                 const core::clock::Clock& clock, const core::log::RunLog* run_log);
// Clears the library's audio that its retention setting lets go; never fails.
void after_run_retention(const core::contract::session::Session& session,
                         const core::contract::session::Config& config, const core::clock::Clock& clock);

}  // namespace quorvel::run
