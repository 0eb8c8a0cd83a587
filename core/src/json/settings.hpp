#pragma once
// The strict reader with the settings files' wording: texts such as
// "expected `,` or `}`", "EOF while parsing a value" and "invalid type: null,
// expected a boolean", and a column that counts the characters read on the
// line (up to the end of a token read whole, up to and including a character
// only looked at). The value is checked against its shape as it is read, so
// the first fault in the text is the one reported; repeats are refused only
// for a record's known fields, any other keeps the last value.
#include <cstddef>
#include <expected>
#include <string_view>

#include "json/shape.hpp"
#include "json/strict.hpp"

namespace core::json {

// `max_depth`: how many objects and arrays may be open at once.
[[nodiscard]]
std::expected<Json, Error> parse_settings(std::string_view text, const Shape& shape, std::size_t max_depth);

}  // namespace core::json
