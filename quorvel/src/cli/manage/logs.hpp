#pragma once
// `logs debug on [--for <length>]` and `logs debug off`: the detailed level of
// the machine log for every process of this program, for a while.
#include <chrono>
#include <optional>
#include <string_view>

#include "cli/grammar/records.hpp"
#include "clock.hpp"
#include "report/output.hpp"

namespace quorvel::cli::manage {

// A length of time as typed: digits then "m" or "h", from 1 minute to 24
// hours; nothing for anything else.
std::optional<std::chrono::minutes> debug_length(std::string_view text);

// Prints its answer; gives its failure back unprinted.
[[nodiscard]] Ended cmd_logs(const commands::LogsAction& action, const OutputContext& ctx, const core::clock::Clock& clock);

}  // namespace quorvel::cli::manage
