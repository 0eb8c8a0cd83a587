#pragma once
// Questions a test asks of a log's text: how often something appears, and
// whether an event's line is there; and a meeting's run log as text.
#include <cstddef>
#include <filesystem>
#include <string>

#include "contract/layout.hpp"
#include "support/files.hpp"

namespace test_support {

// How many times `what` appears in `text`, overlaps counted.
inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A line of the event `event` (the whole word) is in the log, holding `part` when one is given.
inline bool has_line(const std::string& log, const std::string& event, const std::string& part = "") {
  std::size_t at = 0;
  while ((at = log.find(" " + event, at)) != std::string::npos) {
    const auto end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    if ((line.size() == event.size() + 1 || line[event.size() + 1] == ' ') &&
        (part.empty() || line.find(part) != std::string::npos))
      return true;
    at = end;
  }
  return false;
}

// The meeting's run log; empty when there is none.
inline std::string run_log_text(const std::filesystem::path& meeting_folder) {
  return slurp(core::contract::layout::session_data(meeting_folder) / "log" / "run.log");
}

}  // namespace test_support
