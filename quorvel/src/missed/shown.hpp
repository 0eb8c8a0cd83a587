#pragma once
// The scheduled starts of the last day that did not happen, as `status`
// shows them beside the library's meetings.
#include <filesystem>
#include <string>
#include <vector>

#include "clock.hpp"
#include "report/output.hpp"
#include "strings/lang.hpp"

namespace quorvel::missed {

struct Shown {
  cli::Json records = cli::Json::array();  // {at, schedule, error}, newest first
  std::vector<std::string> sentences;
};

Shown shown(strings::Lang lang, const std::filesystem::path& app_data, core::clock::Time now);

}  // namespace quorvel::missed
