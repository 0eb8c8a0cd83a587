#pragma once
// The context command: a meeting's working notes for the minutes jobs
// (context.json), shown, or replaced whole by a checked JSON document.
#include <optional>
#include <string>

#include "clock.hpp"
#include "contract/lock.hpp"
#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::notes {

int cmd_context(const cli::LibraryOption& library, const std::string& meeting, const std::optional<std::string>& set,
                const cli::OutputContext& ctx, const core::clock::Clock& clock);

// "locked" for the meeting `id` whose lock could not be had, the holder as detail; gives 7.
int report_lock_failure(const cli::OutputContext& ctx, std::string_view id, const core::contract::lock::LockError& err);

}  // namespace quorvel::notes
