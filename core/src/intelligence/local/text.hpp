#pragma once
// Tidying what the local model writes (line references, odd speaker tags,
// empty brackets, doubled commas), shortening a text the length limit cut,
// choosing a few line refs out of many, ordering speaker labels, and taking
// Chinese out of a text that must be English. Pure functions; the fixed
// patterns are compiled once per process and shared by every thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intelligence/local/input.hpp"
#include "json/strict.hpp"

namespace core::intelligence::local::text {

std::string clean_up(std::string_view text, const std::vector<std::string>& speaker_labels,
                     const std::vector<std::string>& words);

// `as_written` is the model's own text, `limit` the length its schema allowed (characters).
std::string cut_at_sentence(std::string_view text, std::string_view lang, std::string_view as_written,
                            std::uint32_t limit);

std::vector<std::string> gather_refs(const std::vector<std::vector<std::string>>& ref_lists, std::size_t max,
                                     const std::function<std::size_t(std::string_view)>& position);

// The lines' speaker labels without "?", each once, ordered by speaker number.
std::vector<std::string> speakers(const std::vector<input::Line>& lines);

// The digits after a label's first character as a number; the largest 32-bit value when they are none.
std::uint32_t speaker_number(std::string_view label);

// The text's first `limit` characters (code points), never half of one.
std::string at_most(std::string_view text, std::uint32_t limit);

// How many units of `a` pair with units of `b` when the longest common runs
// are paired first, then the longest in what is left on either side.
std::size_t matched_units(const std::vector<std::string>& a, const std::vector<std::string>& b);

// {"anyOf": [schema, {"type": "null"}]}.
json::Json nullable(const json::Json& schema);

// Whether the text holds a CJK character (ideographs, their compatibility
// forms, CJK punctuation, full-width forms).
bool has_cjk(std::string_view text);
// None when the text holds no CJK character; else the text with bracketed
// Chinese, then every CJK run, taken out, runs of white space made one blank, trimmed.
std::optional<std::string> without_cjk(std::string_view text);

}  // namespace core::intelligence::local::text
