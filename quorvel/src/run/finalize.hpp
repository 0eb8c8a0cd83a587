#pragma once
// The one place a meeting whose capture has ended goes through finalisation:
// in a private scratch folder, with the caller's step reporter, its outcome
// written to the run log and the speaker count corrected in stats.json. The
// caller holds the session lock and has marked state.json finalizing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "clock.hpp"
#include "contract/session/session.hpp"
#include "log/run_log.hpp"
#include "models/roles.hpp"
#include "pipeline/finalize.hpp"

namespace quorvel::run {

struct FinalizeOptions {
  // None: the models are missing and nothing is finalised.
  std::optional<core::models::roles::ModelSet> models;
  std::uint32_t diarize_threads = 4;
  std::uint32_t embed_threads = 1;
  // The meeting has no usable live transcript: the whole recording is heard again.
  bool rehear_all = false;
  // Set to end the finalisation early.
  std::shared_ptr<std::atomic<bool>> stop;
  // Holds the work back while the computer is needed elsewhere; none is full speed.
  core::pipeline::finalize::Pace* pace = nullptr;
  // The recogniser already being made for this run, if the caller started it.
  std::shared_ptr<core::pipeline::finalize::Loading> recogniser;
};

// The finalisation's result, or nothing when the models are missing. A pass
// ended by an exception is a failure like any other: nothing recognised,
// skipped "pass_failed" (or "out_of_memory"), speakers.json as it was, and
// the run log's "finalize_failed" naming the step it was at.
std::optional<core::pipeline::finalize::Finalized> finalize_session(
    const core::contract::session::Session& session, const FinalizeOptions& options, const core::clock::Clock& clock,
    const core::log::RunLog* run_log, core::pipeline::finalize::Progress* steps);

// A finalisation that did not run: "finalized" with nothing counted and
// `skipped` = why, then "recognised_skipped". The run log is opened here.
void log_finalized(const core::contract::session::Session& session, const core::clock::Clock& clock,
                   std::string_view why);

}  // namespace quorvel::run
