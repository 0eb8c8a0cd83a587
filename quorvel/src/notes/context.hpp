#pragma once
// The context command: a meeting's working notes for the minutes jobs
// (context.json), shown, or replaced whole by a checked JSON document.
#include <optional>
#include <string>

#include "clock.hpp"
#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::notes {

// Prints the notes or the word that they were saved; a failure comes back for the caller to report.
[[nodiscard]]
cli::Ended cmd_context(const cli::LibraryOption& library, const std::string& meeting,
                       const std::optional<std::string>& set, const cli::OutputContext& ctx,
                       const core::clock::Clock& clock);

}  // namespace quorvel::notes
