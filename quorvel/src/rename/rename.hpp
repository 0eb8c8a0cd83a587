#pragma once
// The rename command: a new title for a meeting, in its meta.json and, once
// regenerated, in its notes. The meeting's folder keeps its name.
#include <string>

#include "clock.hpp"
#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::rename {

// Prints its answer; a failure comes back for the caller to report.
[[nodiscard]]
cli::Ended cmd_rename(const cli::LibraryOption& library, const std::string& meeting, const std::string& title,
                      const cli::OutputContext& ctx, const core::clock::Clock& clock);

}  // namespace quorvel::rename
