#pragma once
// `start --schedule <id>`, as a timer runs it: the schedule's own library
// (it follows a moved library) before the --library the timer was written
// with, and a refusal nobody sees written down in run/missed.
#include "clock.hpp"
#include "library/library.hpp"
#include "lifecycle/start_args.hpp"
#include "report/output.hpp"

namespace quorvel::lifecycle {

// As `cmd_start`: its answer printed, a refusal given back unprinted.
[[nodiscard]]
cli::Ended start_scheduled(const cli::LibraryOption& library, const cli::commands::StartArgs& args,
                           const cli::OutputContext& ctx, const core::clock::Clock& clock);

}  // namespace quorvel::lifecycle
