#include "log/run_log.hpp"

#include <system_error>

#include "contract/atomic.hpp"
#include "contract/gate.hpp"
#include "contract/layout.hpp"

namespace core::log {

std::expected<RunLog, io::Error> RunLog::open(const std::filesystem::path& meeting_folder) {
  const auto folder = contract::layout::session_data(meeting_folder) / "log";
  if (auto allowed = contract::gate::check(folder); !allowed) return std::unexpected(allowed.error());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(io::Error::os(ec.value(), "cannot create " + folder.string()));
  return RunLog(folder / "run.log");
}

void RunLog::event(const clock::Clock& clock, std::string_view name, const Fields& fields) const {
  // One whole line per append, so lines of several writers never interleave,
  // and one cut short by a full disk leaves nothing for the next to continue.
  (void)contract::atomic::append_lines(path_, event_line(clock, name, fields));
}

}  // namespace core::log
