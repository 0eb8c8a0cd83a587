#pragma once
// Log field values. Every value is reduced to a safe form when it is built, so
// nothing a user wrote or named (titles, names, folders, messages) reaches a log.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "clock.hpp"

namespace core::log {

// The program's own file names that values, causes and log lines may name.
inline constexpr std::array<std::string_view, 31> KNOWN_FILES{
    "config.json",     "config.json.lock",  "voiceprints.json",  "library.lock",
    "glossary.md",     "glossary.md.lock",  "meeting.md",        "transcript.md",
    "summaries.md",    "meta.json",         "state.json",        "state.json.lock",
    "context.json",    "speakers.json",     "speakers.json.lock", "session.lock",
    "transcript.jsonl", "transcript.teams.jsonl", "summaries.jsonl", "view.jsonl",
    "view.jsonl.lock", "manifest.json",     "cuts.jsonl",        "run.log",
    "stats.json",      "models.json",       "models-verified.json", "quorvel.log",
    "debug-until",     "rotate.lock",       "start.lock"};

// The entry of KNOWN_FILES equal to `name`, or nothing.
std::optional<std::string_view> known_file(std::string_view name);

// 1 to 64 characters, no white space or control character.
bool is_safe_code(std::string_view text);
// 1 to 160 characters, same exclusions.
bool is_safe_known(std::string_view text);

enum class PathRoot { Library, AppData, Audio, Models, Sync, Downloads, Desktop, Documents, Home, Removable, Other };
std::string_view root_token(PathRoot root);

struct PointerStep {
  enum class Kind { Index, Key, Unknown };
  Kind kind = Kind::Unknown;
  std::uint64_t index = 0;
  std::string_view key;  // a fixed text of the program
  static PointerStep at(std::uint64_t i) { return {Kind::Index, i, {}}; }
  static PointerStep named(std::string_view k) { return {Kind::Key, 0, k}; }
  static PointerStep unknown() { return {Kind::Unknown, 0, {}}; }
  bool operator==(const PointerStep&) const = default;
};

class Value {
 public:
  enum class Kind {
    Count, Seconds, Score, Ms, Bytes, Code, Known, Codes, Errno, Speaker,
    Meeting, Path, Segment, At, Frame, Version, Pointer,
  };

  struct CodesList {
    std::vector<std::string_view> codes;
    std::string_view separator;
    bool operator==(const CodesList&) const = default;
  };
  struct MeetingName {
    std::string stamp;  // 13 characters
    std::string tail;   // 4 characters
    bool operator==(const MeetingName&) const = default;
  };
  struct PathPlace {
    PathRoot root = PathRoot::Other;
    std::optional<std::string_view> file;  // one of KNOWN_FILES
    bool operator==(const PathPlace&) const = default;
  };
  struct SegmentName {
    std::string_view track;  // "mic" or "system"
    std::uint32_t n = 0;
    std::string_view ext;    // "wav", "m4a", "caf", "flac"
    bool partial = false;
    bool operator==(const SegmentName&) const = default;
  };

  // Number kinds and fixed texts, built directly by callers.
  static Value count(std::int64_t v);
  // A count that may pass the largest signed one, which it stops at.
  static Value capped(std::uint64_t v);
  static Value seconds(double v);
  static Value score(float v);
  static Value ms(std::uint64_t v);
  static Value bytes(std::uint64_t v);
  static Value code(std::string_view fixed_text);
  // A text from one of the program's own tables (a manifest name, a known file).
  static Value known(std::string_view table_text);
  static Value errno_value(std::int32_t v);
  static Value at(clock::Time t);
  static Value pointer(std::vector<PointerStep> steps);
  // A path by the root it lies in; its file name is kept only when it is one of KNOWN_FILES.
  // Classifying a path by the program's folders is log::path_value (value_lookup.hpp).
  static Value place(PathRoot root, std::string_view file_name);

  // Constructors that reduce outside input to a safe form. Values classified
  // against tables of higher layers are made there: file, model and host names
  // in models/known_names, settings in contract/schema, file errors in io/error.
  static Value meeting(std::string_view folder_name);
  static Value segment(std::string_view file_name);
  static Value speaker(std::string_view label);
  static Value version(std::string_view text);
  static Value codes(const std::vector<std::string_view>& list);
  static Value joined(std::vector<std::string_view> list, std::string_view separator);
  static Value frame(std::string_view text);

  Kind kind() const { return kind_; }
  // The text written after "key=" in a log line.
  std::string render() const;

  bool operator==(const Value&) const = default;

 private:
  using Data = std::variant<std::int64_t, double, float, std::uint64_t, std::int32_t, std::uint32_t,
                            std::string_view, std::string, CodesList, MeetingName, PathPlace, SegmentName,
                            clock::Time, std::vector<PointerStep>>;

  Value(Kind kind, Data data) : kind_(kind), data_(std::move(data)) {}
  Kind kind_;
  Data data_;
};

using Field = std::pair<std::string_view, Value>;
using Fields = std::vector<Field>;

// The event line shared by the run log and the lines echoed to people (log/echo.hpp):
// time, event, key=value fields (a repeated key is written once), newline.
std::string event_line(const clock::Clock& clock, std::string_view event, const Fields& fields);

// `text` with the home folder replaced by "~" where it stands as a whole path prefix.
std::string home_as_tilde(std::string_view text, std::string_view home);

}  // namespace core::log
