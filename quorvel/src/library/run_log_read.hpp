#pragma once
// Looking back into a meeting's run.log to explain a failure after the fact.
// An event line is "time event key=value ..."; lines of other shapes (the
// recorder's own output) never match. An unreadable run.log has no lines.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::cli {

std::filesystem::path run_log_of(const std::filesystem::path& meeting_folder);

// The error= of the latest "failed" event that carries one (possibly empty).
std::optional<std::string> last_run_log_event(const std::filesystem::path& meeting_folder);
// The responsible= of the latest permission problem that names one.
std::optional<std::string> responsible_app_in_run_log(const std::filesystem::path& meeting_folder);
// The os_status= or errno= number of the latest of the given events; noted in
// the command trail under its key.
std::optional<std::int32_t> os_error_in_run_log(const std::filesystem::path& meeting_folder,
                                                std::span<const std::string_view> events);
// Whether the meeting was thrown away (its folder gone, or a "discarded" event).
bool was_discarded(const std::filesystem::path& meeting_folder);
// Whether a line of `event` names the process `pid` (pid=).
bool logged_by(const std::filesystem::path& meeting_folder, std::string_view event, std::uint32_t pid);
// The event of the latest line whose event is one of `events`.
std::optional<std::string> latest_of(const std::filesystem::path& meeting_folder,
                                     std::span<const std::string_view> events);
// The value of `key` on the latest line that reports a failure (" failed ").
std::optional<std::string> last_failed_line(const std::filesystem::path& meeting_folder, std::string_view key);

}  // namespace quorvel::cli
