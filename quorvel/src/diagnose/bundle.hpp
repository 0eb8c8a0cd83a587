#pragma once
// A diagnostics package in memory: its files in the order they were collected,
// what the crash-report scan saw, and the zip made of them. Shared by the
// readers that make the files, the size limit, the zip and the two commands
// that show what a package holds.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/strict.hpp"

namespace quorvel::diagnose {

using Json = core::json::Json;

enum class Kind : std::uint8_t { logs, hangs, crashes, checks, system, settings, meetings };
inline constexpr std::array<Kind, 7> all_kinds{Kind::logs,   Kind::hangs,    Kind::crashes, Kind::checks,
                                                Kind::system, Kind::settings, Kind::meetings};
std::string_view kind_name(Kind kind);

// One line of a log file: its time stamp (the key the size limit drops the
// oldest lines by; empty before the first stamped line) and its text.
struct Line {
  std::string key;
  std::string text;
  bool operator==(const Line&) const = default;
};
using Lines = std::vector<Line>;
using Text = std::string;

struct File {
  std::variant<Lines, Text> content;
  std::string name;  // the path inside the zip
  Kind kind = Kind::logs;
};

struct Bundle {
  std::vector<File> files;
  std::string made_at;                  // RFC 3339
  std::vector<std::string> looked_in;   // the crash-report folders that could be listed
  std::uint64_t found = 0;              // crash reports found in the window
  std::string zip;                      // bytes
};

// A text's length, or a file of lines' texts each with its newline.
std::uint64_t file_size(const File& file);

// Bytes by kind, kinds in order; logs, system and settings always listed.
std::vector<std::pair<Kind, std::uint64_t>> summary_by_kind(const std::vector<File>& files);

// The names in a folder, in byte order; none when it cannot be listed.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

// Pretty-printed JSON: two-space indentation, no final newline, broken UTF-8 replaced.
std::string pretty(const Json& value);

}  // namespace quorvel::diagnose
