#pragma once
// Finishing a recorded meeting once its capture has ended: under the
// meeting's session lock, state.json finalizing, the transcript and audio
// manifest sealed, the stop reason recorded, the meeting finalised; then the
// closing every way a recording ends shares (close_recording). The recorder
// holds no session lock before this.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "contract/lock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/meta.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "contract/session/transcript.hpp"
#include "io/error.hpp"
#include "log/run_log.hpp"
#include "log/value.hpp"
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
  std::string_view route = "-";  // "signal", "socket" or "-"
  std::uint32_t first_signal = 0;
};

[[nodiscard]] std::expected<void, FinishError> finish_live(const Finishing& f, const LiveEnd& end);

// The recorder's failure report of a finishing that failed.
Failure failure_of(const FinishError& err, strings::Lang lang, const core::contract::session::Session& session);

// ---- closing: the last steps of the live run, the file run and the seal of a
// meeting whose recorder died ----

// What differs between them as each closes its recording.
struct Closing {
  // Its view words the notes and the view as those of a meeting that ended.
  const core::contract::session::Session& session;
  // The library's settings; without them (a seal that reads none) no
  // enrolment is finished, no job owed or started and no audio let go.
  const core::contract::session::Config* config = nullptr;
  const core::clock::Clock& clock;
  const core::log::RunLog* run_log = nullptr;
  core::pipeline::finalize::Progress* steps = nullptr;  // state.json's detail
  std::string_view lang;                                // the notes'
  std::string ended_at;                                 // meta.json's
  // Nothing was heard: closed "failed", owing and starting nothing.
  bool failed = false;
  // meta.json's stop reason when it names none yet: the seal's "crash".
  std::optional<StopReason> stop_reason_if_none{};
  // What state.json takes over as it closes; by default the jobs the meeting is owed.
  std::function<void(core::contract::session::State&)> carry{};
  // The "sealed" event's figures.
  core::log::Fields sealed{};
  // The recorder starts the transcriptions still owed; a seal, in a
  // command's own process, leaves them queued.
  bool start_transcripts = true;
};

// Under the session lock, once the records are sealed and finalised: the
// enrolments owed finished, meta.json closed, the notes written once, the
// "sealed" event, state.json done (or failed) with its view; the lock let go,
// then the audio retention and the background jobs. Every way out lets go of
// the lock; a write that fails, the notes' too, ends it there and leaves the
// meeting finalizing, to be finished again. The closed meta.json.
[[nodiscard]]
std::expected<core::contract::session::Meta, core::io::Error> close_recording(const Closing& c,
                                                                             core::contract::lock::Lock&& lock);

// ---- the pieces, also used by the other ways a meeting ends (more in run/done) ----

// Starts `_after` for the minutes, names and translations the meeting owes,
// when this program writes them itself; logged in the run log.
void start_after(const core::contract::session::Session& session, const core::contract::session::Config& config,
                 const core::clock::Clock& clock, const core::log::RunLog* run_log);
// Clears the library's audio that its retention setting lets go, the notes of
// what it clears rewritten in `lang`; never fails.
void after_run_retention(const core::contract::session::Session& session,
                         const core::contract::session::Config& config, const core::clock::Clock& clock,
                         std::string_view lang);

}  // namespace quorvel::run
