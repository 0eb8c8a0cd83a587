#pragma once
// The close of a live recording once the capture has ended: under the
// meeting's session lock, the audio manifest and stop reason written, the
// notes regenerated, meta.json done with its end time, then state.json done
// and the claim released.
#include <expected>

#include "clock.hpp"
#include "contract/session/session.hpp"
#include "daemon/loop.hpp"
#include "log/run_log.hpp"
#include "run/failure.hpp"
#include "run/steps.hpp"

namespace quorvel::run {

std::expected<void, Failure> close_recording(const core::contract::session::Session& session,
                                             const daemon::Ended& ended, Steps& steps, const core::clock::Clock& clock,
                                             const core::log::RunLog* run_log, Lang lang);

}  // namespace quorvel::run
