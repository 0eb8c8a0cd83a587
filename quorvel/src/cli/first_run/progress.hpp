#pragma once
// The first run's view of the speech model download running on its thread:
// the percentage read from the progress file every 200 ms until the thread
// ends.
#include <future>
#include <optional>

#include "report/output.hpp"
#include "setup/driver.hpp"

namespace quorvel::cli::first_run {

// The percentage of a snapshot's bytes, whole; none without a total.
std::optional<std::uint64_t> percent(std::uint64_t done, std::uint64_t total);

// The download's result; none when the thread ended without one.
std::optional<setup::Fetched> progress(std::future<setup::Fetched>& download, const OutputContext& ctx);

}  // namespace quorvel::cli::first_run
