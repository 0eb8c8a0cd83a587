#pragma once
// Scheduled recordings that could not start. Nobody watches the terminal of a
// start the service manager runs, so its refusal is written down as one small
// JSON file in run/missed of the app-data folder, for the app and `status` to
// show. Records older than a day go when the next one is written.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "io/error.hpp"
#include "report/output.hpp"

namespace quorvel::missed {

std::filesystem::path folder_of(const std::filesystem::path& app_data);

// Best effort and silent: the path written, or nothing.
std::optional<std::filesystem::path> record_missed(const std::filesystem::path& app_data, std::uint32_t id,
                                                   const std::optional<std::string>& title,
                                                   const std::filesystem::path& library, const cli::Failure& refusal,
                                                   core::clock::Time at);

// One record as read back.
struct Missed {
  std::string at;
  std::uint32_t id = 0;
  std::optional<std::string> title;
  std::string error;
};
// The records in the folder, newest first; unreadable ones are skipped.
std::vector<Missed> read_missed(const std::filesystem::path& app_data);

}  // namespace quorvel::missed
