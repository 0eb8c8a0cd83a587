#pragma once
// The recorder's main loop while a meeting is recorded live: each turn takes
// one batch of audio, keeps every track on the wall clock (silence fills what
// a track did not deliver), feeds the pipeline, watches silent tracks, late
// permissions and interruptions, starts interval summaries, serves a few
// control requests and checks whether the recording ends.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "clock/steady.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/session.hpp"
#include "log/run_log.hpp"
#include "pipeline/chain.hpp"
#include "pipeline/live.hpp"
#include "pipeline/preview.hpp"
#include "run/daemon/options.hpp"
#include "run/daemon/state.hpp"
#include "run/failure.hpp"
#include "run/segments.hpp"

namespace quorvel::daemon {

namespace session = core::contract::session;

// What the recording ended with, for finishing it.
struct Ended {
  core::pipeline::Outcome outcome;
  session::AudioManifest manifest;
  double position_s = 0.0;
  core::clock::Time stopped_at{};
  std::optional<session::StopReason> reason;
  // The stop word when the transcript's failure ended the recording.
  std::optional<std::string_view> stopped_by;
  std::optional<core::pipeline::stats::Stats> stats;
};

// `live`: the pipeline's configuration, none to record without transcription.
// `steady` times what ages within the recording (silent tracks, permission
// rounds, rebuilds) against the instants of `opened` and its capture.
[[nodiscard]]
std::expected<Ended, run::Failure> run(const session::Session& session, const Options& options, Opened opened,
                                       std::optional<core::pipeline::live::Config> live,
                                       const core::clock::Clock& clock, const core::log::RunLog* run_log,
                                       const core::clock::SteadyClock& steady = core::clock::steady());

// The failure of a pipeline that cannot start or close.
run::Failure pipeline_failure(const core::pipeline::PipelineError& err, strings::Lang lang,
                              std::string_view recognizer);

}  // namespace quorvel::daemon
