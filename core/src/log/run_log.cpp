#include "log/run_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "contract/gate.hpp"
#include "contract/layout.hpp"
#include "io/fd.hpp"
#include "io/file.hpp"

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
  const std::string line = event_line(clock, name, fields);
  if (!contract::gate::check(path_)) return;
  // One whole line per append, so lines of several writers never interleave.
  auto fd = io::open_regular(path_, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return;
  (void)io::write_all(fd->get(), line);
}

}  // namespace core::log
