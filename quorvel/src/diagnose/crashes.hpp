#pragma once
// Short summaries of the program's recent crash reports: the exception and
// signal, the termination, every thread's frames as symbol, image and offset,
// and the names of the loaded images. Everything else of a report stays out,
// and what remains is reduced to safe forms.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "diagnose/bundle.hpp"

namespace quorvel::diagnose {

// The folders crash reports are read from, labelled: on this system the
// program's own crash records in the app-data folder.
std::vector<std::pair<std::string, std::filesystem::path>> report_folders(const std::filesystem::path& app_data);

struct CrashRecord {
  core::clock::Time modified;
  std::filesystem::path path;
  std::string file_name;
  std::string process;  // "Quorvel" or "quorvel"
  auto operator<=>(const CrashRecord&) const = default;
};

// The reports of one folder modified at or after `since`, appended to `out`.
void crash_files(const std::filesystem::path& folder, core::clock::Time since, std::vector<CrashRecord>& out);
// One "crashes/…" file per report that gives a summary, in the records' order.
std::vector<File> crash_entries(const std::vector<CrashRecord>& sorted, const std::optional<std::string>& home);
// The summary of a report's text; nothing when it cannot be read.
std::optional<std::string> crash_summary(std::string_view text, const std::optional<std::string>& home);

// A string of 1 to 64 letters, digits, "_", spaces or `extra` as it stands;
// any other string "?"; nothing for a value that is not a string.
std::optional<std::string> safe_word(const Json& value, std::string_view extra);
std::string image_name(const Json& image);
std::string safe_symbol(std::string_view symbol, const std::optional<std::string>& home);
Json frame_summary(const Json& frame, const std::vector<std::string>& images, const std::optional<std::string>& home);
Json thread_summary(const Json& thread, const std::vector<std::string>& images, const std::optional<std::string>& home);

}  // namespace quorvel::diagnose
