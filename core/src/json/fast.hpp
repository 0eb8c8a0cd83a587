#pragma once
// The quick way through a well-formed document: simdjson parses it and the
// value is built from simdjson's tape. It gives up (nothing) on anything the
// strict reader could refuse or would read differently: bad JSON, a repeated
// key, a number beyond the range of a double, deep nesting. The caller then
// reads the text with the strict reader, which words the failure exactly.
#include <cstddef>
#include <optional>
#include <string_view>

#include <simdjson.h>

#include "json/strict.hpp"

namespace core::json {

std::optional<Json> parse_fast(std::string_view text);

// The same quick reading without building a value: the root of the document
// as simdjson holds it, for readers that convert it straight into their own
// types. Nothing where parse_fast gives up. Valid until this thread's next
// parse_dom or parse_fast. `padded`: the caller promises SIMDJSON_PADDING
// readable bytes after the text, which spares simdjson a padded copy.
std::optional<simdjson::dom::element> parse_dom(std::string_view text, bool padded = false);
// How many readable bytes `padded` asks for after the text.
inline constexpr std::size_t padding = simdjson::SIMDJSON_PADDING;

}  // namespace core::json
