#pragma once
// The reading both reply forms start with: the body as UTF-8 with broken
// sequences replaced, parsed as one JSON document, values found by pointer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "intelligence/endpoint/forms.hpp"
#include "json/strict.hpp"

namespace core::intelligence::endpoint::json_reply {

struct Read {
  std::string text;               // the body as UTF-8
  std::optional<json::Json> doc;  // nothing when it does not parse
};
Read read(const Response& response);

// The value at a JSON pointer, or nothing.
const json::Json* at(const json::Json& doc, std::string_view pointer);
// A count given as a non-negative integer.
std::optional<std::uint64_t> count(const json::Json& doc, std::string_view pointer);
// The messages form of a message: the text of a string, else its compact JSON.
std::optional<std::string> as_text(const json::Json* v);
// The request messages as the array both forms send.
json::Json messages(const std::vector<Message>& turns);

}  // namespace core::intelligence::endpoint::json_reply
