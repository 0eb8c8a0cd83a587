#pragma once
// Log text for the package: the activity of the last 14 days from the logs
// folder of the app-data folder, and the run logs of a few recent meetings.
// Every line keeps its time stamp as the key the size limit drops the oldest
// lines by; the home folder is written as "~".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "diagnose/bundle.hpp"

namespace quorvel::diagnose {

// "quorvel.log", "app.log", and either followed by "." and digits.
bool is_log_name(std::string_view name);
// The first 19 characters when they read YYYY-MM-DDTHH:MM:SS.
std::optional<std::string> line_stamp(std::string_view line);
// Non-blank lines, each under the stamp of the last stamped line before it.
Lines stamped_lines(std::string_view text, const std::optional<std::string>& home);
// "logs/<name>" with the lines stamped at or after `since_text`; nothing when unreadable.
std::optional<File> log_entry(const std::filesystem::path& logs, std::string_view name,
                              const std::optional<std::string>& home, std::string_view since_text);
// Every activity file, names in byte order.
std::vector<File> activity_files(const std::filesystem::path& logs, const std::optional<std::string>& home,
                                 std::string_view since_text);

// A line the program wrote itself into a run log: a time, an event word and
// key=value fields. What a child program printed there is not.
bool is_own_line(std::string_view text);

struct MeetingRecord {
  core::clock::Time started;
  std::filesystem::path path;
  std::string safe_name;
};

// Meetings that warnings and errors name, the one named last first.
std::vector<std::string> mention_list(const std::vector<File>& files);
// A meeting folder that started in the window or is mentioned; nothing otherwise.
std::optional<MeetingRecord> meeting_record(const std::filesystem::path& folder, core::clock::Time since,
                                            const std::vector<std::string>& mentioned);
// Mentioned meetings in the list's order, then the others newest first.
void order_meetings(std::vector<MeetingRecord>& records, const std::vector<std::string>& mentioned);
// Up to five "meetings/<name>/run.log" files, our own lines only.
std::vector<File> meeting_entries(const std::vector<MeetingRecord>& ordered, const std::optional<std::string>& home);

}  // namespace quorvel::diagnose
