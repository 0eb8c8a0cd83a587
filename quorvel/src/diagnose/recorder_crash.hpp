#pragma once
// Why a recorder vanished: a crash record of this program naming its process
// (it crashed), or more out-of-memory kills in its control group than when it
// started (the kernel ended it for lack of memory). The recorder notes the
// count at its start; the kill itself cannot be told from another process, so
// an out-of-memory kill of another member of the same group counts too.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"

namespace quorvel::diagnose {

struct RecorderEnd {
  bool crashed = false;
  bool jetsam = false;  // ended for lack of memory
};

// Looks in the crash records of the app-data folder (those modified at or
// after `since`, every one without it) and at the recorder's memory baseline.
RecorderEnd crash_report_of(std::uint32_t pid, std::optional<core::clock::Time> since);
// The same over given folders and baseline folder.
RecorderEnd crash_report_in(const std::vector<std::filesystem::path>& folders, const std::filesystem::path& baselines,
                            std::uint32_t pid, std::optional<core::clock::Time> since);

// The "oom_kill" count of a memory.events text.
std::optional<std::uint64_t> oom_kill_count(const std::string& memory_events);
// This process's control group folder under /sys/fs/cgroup, from /proc/self/cgroup.
std::optional<std::filesystem::path> own_cgroup();

// The recorder, at its start: its group and that group's count, kept beside
// the crash records; forgotten again when it ends of itself.
void note_memory_baseline(const std::filesystem::path& app_data);
void forget_memory_baseline(const std::filesystem::path& app_data);

}  // namespace quorvel::diagnose
