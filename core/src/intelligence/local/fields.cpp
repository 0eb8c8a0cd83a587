/*
 * Reads typed values out of parsed JSON and reports a mismatch as an error text instead of
 * throwing. Callers first get an object through object or record, then pull single fields from it
 * with the text functions.
 */
#include "intelligence/local/fields.hpp"

namespace core::intelligence::local::fields {

std::expected<const json::Json*, Error> object(const json::Json& value, std::string_view what) {
  if (!value.is_object()) return std::unexpected(std::string(what) + " is not an object");
  return &value;
}

// An array is paired with the names in order: names a, b, c and the value [1, 2] give a=1 and b=2.
// The absent c is no error here; it shows when the field is read.
std::expected<json::Json, Error> record(const json::Json& value, std::string_view what,
                                        std::initializer_list<std::string_view> names) {
  if (value.is_object()) return value;
  if (!value.is_array()) return std::unexpected(std::string(what) + " is not an object");
  json::Json out = json::Json::object();
  std::size_t i = 0;
  for (auto name : names) {
    if (i >= value.size()) break;
    out[std::string(name)] = value[i++];
  }
  return out;
}

std::expected<std::string, Error> text(const json::Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return std::unexpected("`" + std::string(key) + "` is not a string");
  return it->get<std::string>();
}

// A missing key and null both succeed with an empty optional; only a value of another type is an
// error.
std::expected<std::optional<std::string>, Error> maybe_text(const json::Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected("`" + std::string(key) + "` is not a string or null");
  return std::optional(it->get<std::string>());
}

// The element's error is prefixed by list with the key, as in "`refs`: an element is not a
// string".
std::expected<std::vector<std::string>, Error> texts(const json::Json& object, std::string_view key, bool required) {
  return list<std::string>(object, key, required, [](const json::Json& e) -> std::expected<std::string, Error> {
    if (!e.is_string()) return std::unexpected(Error("an element is not a string"));
    return e.get<std::string>();
  });
}

std::expected<json::Json, Error> parse(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  return std::move(*parsed);
}

std::string pretty(const json::Json& value) { return value.dump(2, ' ', false, json::Json::error_handler_t::replace); }

}  // namespace core::intelligence::local::fields
