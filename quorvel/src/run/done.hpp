#pragma once
// Pieces of the end of a run that every way a meeting ends shares: the jobs a
// meeting is owed, the stop reason, the settled counts and the statistics
// file. Nothing here starts a process, so the file run and the
// sealing of others can use it without the background jobs' modules.
#include <expected>
#include <filesystem>
#include <optional>

#include "contract/session/config.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "io/error.hpp"
#include "pipeline/finalize.hpp"
#include "pipeline/stats.hpp"

namespace quorvel::run {

using core::contract::session::StopReason;

// Queues what the meeting is owed once it is over; runs inside a state edit.
void owe_intelligence(core::contract::session::State& state, const core::contract::session::Config& config,
                      const core::contract::session::Session& session);
// meta.json's stop_reason; nothing for none.
[[nodiscard]]
std::expected<void, core::io::Error> record_stop_reason(const core::contract::session::Session& session,
                                                        const std::optional<StopReason>& reason);
// The counts finalisation settled; failures are ignored.
void refresh_counts(const core::contract::session::Session& session, const core::pipeline::finalize::Finalized& result);
[[nodiscard]]
std::expected<void, core::io::Error> write_stats(const std::filesystem::path& path,
                                                 const core::pipeline::stats::Stats& stats);
std::filesystem::path stats_path(const core::contract::session::Session& session);

}  // namespace quorvel::run
