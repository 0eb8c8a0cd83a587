#pragma once
// Opening a live recording once the meeting is claimed: the control socket,
// the permission of each asked-for track, the capture, and the start time in
// meta.json. A refused track is recorded as such while the other one opens;
// the recorder opens no settings pane itself, its sentence names the command.
#include <expected>
#include <optional>

#include "clock.hpp"
#include "contract/session/session.hpp"
#include "log/run_log.hpp"
#include "run/daemon/options.hpp"
#include "run/failure.hpp"

namespace quorvel::daemon {

[[nodiscard]]
std::expected<Opened, run::Failure> open(const core::contract::session::Session& session, const Options& options,
                                         const core::clock::Clock& clock, const core::log::RunLog* run_log);

}  // namespace quorvel::daemon
