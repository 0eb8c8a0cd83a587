#pragma once
// The quick way through a well-formed document: simdjson parses it and the
// value is built from simdjson's tape. It gives up (nothing) on anything the
// strict reader could refuse or would read differently: bad JSON, a repeated
// key, a number beyond the range of a double, deep nesting. The caller then
// reads the text with the strict reader, which words the failure exactly.
#include <optional>
#include <string_view>

#include "json/strict.hpp"

namespace core::json {

std::optional<Json> parse_fast(std::string_view text);

}  // namespace core::json
