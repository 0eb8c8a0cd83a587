#pragma once
// The text a per-window prompt shows the model (the window's lines under
// their heading, earlier lines for context under theirs), and the last step
// of every text written for English minutes: Chinese taken out, and counted.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intelligence/local/input.hpp"
#include "intelligence/local/words.hpp"
#include "json/strict.hpp"
#include "log/value.hpp"

namespace core::intelligence::local::minutes {

// The counters of one local run, by name.
using Diagnostics = std::map<std::string, std::uint64_t, std::less<>>;
void count(Diagnostics& diagnostics, std::string_view name);
// One run-log field per counter, in the counters' order; the keys borrow the map's names.
log::Fields log_fields(const Diagnostics& diagnostics);

// Lines [context_from, from) shown for context, [from, to) the window's own; context_from <= from <= to <= lines.
struct Stretch {
  std::size_t context_from = 0, from = 0, to = 0;
  bool operator==(const Stretch&) const = default;
};

// The `whole` texts of lines [first, end), joined by line feeds.
std::string joined_lines(const std::vector<input::Line>& lines, std::size_t first, std::size_t end);
std::string window_text(const std::vector<input::Line>& lines, Stretch stretch, const words::Words& words);

// None when the text holds no CJK character; else the text without it.
std::optional<std::string> remove_cjk(std::string_view text);
// For "en" only: the text without its CJK characters, `cjk_removed` counted once when any went.
std::string check_cjk(std::string text, std::string_view lang, Diagnostics& diagnostics);
// Whether the value, written as compact JSON, holds no CJK character.
bool free_of_cjk(const json::Json& value);

}  // namespace core::intelligence::local::minutes
