/*
 * Walks the library's folders, taking listing errors as error codes rather than exceptions, and
 * stops at the first live recording.
 */
#include "again/recording.hpp"

#include <system_error>

#include "contract/layout.hpp"
#include "library/sessions.hpp"

namespace quorvel::again {

namespace fs = std::filesystem;

std::optional<fs::path> recording_meeting(const fs::path& library) {
  std::error_code ec;
  fs::directory_iterator it(library, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path folder = it->path();
    // Folders that are not sessions are never asked about a recorder.
    if (core::contract::layout::is_session(folder) && cli::meeting_is_recording(folder)) return folder;
  }
  return std::nullopt;
}

}  // namespace quorvel::again
