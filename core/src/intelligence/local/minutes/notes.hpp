#pragma once
// The notes of one transcript window: its points, actions and terms asked of
// the model under a closed schema (asked again about the rest of the window
// when a list came back full, or once when the answer stopped well short),
// then checked by rules the program can test itself: a settled point must
// name a line of the window that settles it, an action must be no
// placeholder, a term must occur in the transcript.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intelligence/local/client.hpp"
#include "intelligence/local/input.hpp"
#include "intelligence/local/minutes/records.hpp"
#include "intelligence/local/minutes/window.hpp"
#include "intelligence/local/words.hpp"
#include "json/strict.hpp"

namespace core::intelligence::local::minutes {

inline constexpr std::uint32_t notes_budget = 2500;
inline constexpr std::uint32_t most_points = 8, most_actions = 8, most_terms = 10, most_refs = 4;

// The schema of a notes answer citing the given line ids; a list not asked for has room for none.
json::Json notes_schema(const std::vector<std::string>& ids, const words::Words& words, bool points, bool actions);

// The answer held to the schema's bounds: lists cut at whole items, texts at whole characters.
Notes bounded(Notes notes, const words::Words& words, bool points, bool actions);

// Whether the action stays: a placeholder todo ("none", "N/A", "（无）") is counted as `action_placeholder` and goes.
bool action_placeholder(std::string_view todo, Diagnostics& diagnostics);

// The spoken texts of lines [first, end).
std::vector<std::string> line_texts(const std::vector<input::Line>& lines, std::size_t first, std::size_t end);
// [id, new text] of each line whose new text differs from its own.
std::vector<std::pair<std::string, std::string>> changed_lines(const std::vector<input::Line>& lines,
                                                               const std::vector<std::string>& texts);
// The respellings of lines that changed.
std::vector<sound::Fix> keep_changed_fixes(const std::vector<sound::Fix>& fixes,
                                           const std::vector<std::pair<std::string, std::string>>& changed);
// The list without its blank entries.
std::vector<std::string> drop_blank(std::vector<std::string> list);

// The checked notes of the window, or the failure of a model call.
[[nodiscard]]
std::expected<Notes, Failure> window_notes(client::Model& model, const words::Prompts& prompts,
                                           const input::Input& input, const std::vector<std::uint64_t>& counts,
                                           Stretch window, Diagnostics& diagnostics);

}  // namespace core::intelligence::local::minutes
