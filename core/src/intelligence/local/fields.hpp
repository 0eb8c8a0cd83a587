#pragma once
// Reading the records of the local passes from parsed JSON: keys compared
// exactly, undeclared keys skipped, a string field only a string, an optional
// one also null, a list only an array (never null), every element by the same
// rules; a record may come as an array of its fields by position; an error
// names the key or the type expected.
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"

namespace core::intelligence::local::fields {

using Error = std::string;

// The value as an object.
[[nodiscard]] std::expected<const json::Json*, Error> object(const json::Json& value, std::string_view what);
// A record's object: the object itself, or an array giving the fields `names` by position (extra elements skipped).
[[nodiscard]]
std::expected<json::Json, Error> record(const json::Json& value, std::string_view what,
                                        std::initializer_list<std::string_view> names);

[[nodiscard]] std::expected<std::string, Error> text(const json::Json& object, std::string_view key);
[[nodiscard]]
std::expected<std::optional<std::string>, Error> maybe_text(const json::Json& object, std::string_view key);
// `required` false: a missing key is an empty list.
[[nodiscard]]
std::expected<std::vector<std::string>, Error> texts(const json::Json& object, std::string_view key, bool required);

// The array under `key`, each element read by `one`; `required` false: a missing key is an empty list.
template <class T, class One>
[[nodiscard]]
std::expected<std::vector<T>, Error> list(const json::Json& object, std::string_view key, bool required, One one) {
  std::vector<T> out;
  auto it = object.find(std::string(key));
  if (it == object.end()) {
    if (required) return std::unexpected("missing field `" + std::string(key) + "`");
    return out;
  }
  if (!it->is_array()) return std::unexpected("`" + std::string(key) + "` is not an array");
  for (const auto& element : *it) {
    auto read = one(element);
    if (!read) return std::unexpected("`" + std::string(key) + "`: " + read.error());
    out.push_back(std::move(*read));
  }
  return out;
}

// An array of records read by `one`, as a model answer's list is.
template <class T, class One>
[[nodiscard]] std::expected<std::vector<T>, Error> elements(const json::Json& value, One one) {
  if (!value.is_array()) return std::unexpected(Error("not an array"));
  std::vector<T> out;
  for (const auto& element : value) {
    auto read = one(element);
    if (!read) return std::unexpected(read.error());
    out.push_back(std::move(*read));
  }
  return out;
}

// Strict text to a value: one JSON document, a key given twice refused.
[[nodiscard]] std::expected<json::Json, Error> parse(std::string_view text);

// Pretty JSON with a two-space indent; non-ASCII text as it is.
std::string pretty(const json::Json& value);

}  // namespace core::intelligence::local::fields
