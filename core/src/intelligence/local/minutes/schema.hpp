#pragma once
// The forms every answer schema of the local passes is built from, keys in
// the order they are inserted: closed objects, bounded lists and texts,
// choices and nullable values. Every object written here forbids keys it
// does not list, every bounded text allows 1 to `limit` characters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/strict.hpp"

namespace core::intelligence::local::minutes {

// {"type": "string", "minLength": 1, "maxLength": limit}.
json::Json text_schema(std::uint32_t limit);
// {"type": "string", "minLength": 1}: a text without a length limit.
json::Json plain_text_schema();
// {"enum": [values]}.
json::Json choice_schema(const std::vector<std::string>& values);
// {"type": "array", ["minItems": min,] "maxItems": max, "items": items}.
json::Json list_schema(json::Json items, std::uint32_t max, std::optional<std::uint32_t> min = std::nullopt);
// {"type": "object", "additionalProperties": false, "required": [...], "properties": {...}}.
json::Json object_schema(std::vector<std::pair<std::string_view, json::Json>> properties,
                         const std::vector<std::string_view>& required);

}  // namespace core::intelligence::local::minutes
