#pragma once
// A meeting's context.json: working notes for the model (attendees, agenda,
// terms, the last meeting of the series, notes). Answers only ever add to it.
// Nothing here takes a lock: writers hold the meeting's session lock.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "io/error.hpp"
#include "json/strict.hpp"

namespace core::intelligence::context {

using json::Json;

// An answer's notes are taken only while the notes stay within this many
// bytes, so that every prompt stays bounded; the writer reports the notes it
// leaves out.
inline constexpr std::size_t notes_cap = 8000;

struct Changed {
  Json context;
};
struct Unchanged {};
struct Invalid {
  std::string pointer;
};
using Merged = std::variant<Changed, Unchanged, Invalid>;

// The parsed file of a meeting folder; nothing when it does not exist.
[[nodiscard]] std::expected<std::optional<Json>, io::Error> read(const std::filesystem::path& meeting_folder);
// Two-space JSON and a line feed, replacing the file whole.
[[nodiscard]] std::expected<void, io::Error> write(const std::filesystem::path& meeting_folder, const Json& value);
// Nothing for a valid context; else the pointer and text of the first problem in document order.
std::optional<std::pair<std::string, std::string>> first_problem(const Json& value);
// What an answer's context adds to the current one.
Merged merge(const Json& current, const Json& answer);
// The notes after the answer's notes are added to the current ones (a blank
// line between); nothing when the answer brings no notes.
std::optional<std::string> joined_notes(const Json& current, const Json& answer);

// The attendee key and the term key of an item; "" when it has none.
std::string attendee_key(const Json& item);
std::string term_key(const Json& item);

}  // namespace core::intelligence::context
