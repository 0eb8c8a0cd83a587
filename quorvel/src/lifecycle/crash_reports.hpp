#pragma once
// Why a recorder vanished, as far as the system's diagnostic reports tell: a
// crash report of this program naming the process, or a memory-pressure
// report listing it among the processes the system ended.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "clock.hpp"

namespace quorvel::lifecycle {

struct CrashReports {
  bool crashed = false;
  bool jetsam = false;
};

// Reads only ".ips" reports modified at or after `since` (every one when none)
// in the user's and the system's report folders; nothing here fails.
CrashReports crash_report_of(std::uint32_t pid, std::optional<core::clock::Time> since);

// The same over the given folders, in order.
CrashReports crash_report_in(const std::vector<std::filesystem::path>& folders, std::uint32_t pid,
                             std::optional<core::clock::Time> since);

}  // namespace quorvel::lifecycle
