#pragma once
// `setup --move-library <folder> [--confirm]`: the checks before a library
// move, the lock that keeps two moves apart, the dry run, the command line's
// side of the relocation (busy meetings, holding new recordings, switching
// the library in use with its schedules) and the report of each outcome.
#include <filesystem>
#include <optional>
#include <string>

#include "contract/relocate/relocate.hpp"
#include "io/error.hpp"
#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::move_library {

// Prints its answer; a failure comes back for the caller to report.
[[nodiscard]]
cli::Ended cmd_move_library(const cli::LibraryOption& library, const std::string& target, bool confirm,
                            const cli::OutputContext& ctx);

// The app config's `library` set to the folder.
[[nodiscard]] std::expected<void, core::io::Error> remember_library(const std::filesystem::path& folder);

// Why a meeting keeps a move (or an uninstall) from going on; nothing when idle
// or when the folder does not open as a meeting.
std::optional<core::contract::relocate::Busy> meeting_busy(const std::filesystem::path& meeting);

}  // namespace quorvel::move_library
