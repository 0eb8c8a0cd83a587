#include "log/run_log.hpp"

#include <system_error>

#include "contract/atomic.hpp"
#include "contract/gate.hpp"
#include "contract/layout.hpp"

namespace core::log {

std::expected<RunLog, io::Error> RunLog::open(const std::filesystem::path& meeting_folder) {
  const auto folder = contract::layout::session_data(meeting_folder) / "log";
  if (auto made = contract::gate::create_dir_all(folder); !made) return std::unexpected(made.error());
  return RunLog(folder / "run.log");
}

void RunLog::event(const clock::Clock& clock, std::string_view name, const Fields& fields) const {
  // One whole line per append, so lines of several writers never interleave,
  // and one cut short by a full disk leaves nothing for the next to continue.
  (void)contract::atomic::append_lines(path_, event_line(clock, name, fields));
}

}  // namespace core::log
