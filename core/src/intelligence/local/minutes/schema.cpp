/*
 * Builds JSON Schema fragments as plain Json values that callers nest, texts and choices inside
 * lists and objects, up to the object handed to a model call. Limits are written as given, without
 * checks.
 */
#include "intelligence/local/minutes/schema.hpp"

namespace core::intelligence::local::minutes {

json::Json text_schema(std::uint32_t limit) {
  json::Json s = plain_text_schema();
  s["maxLength"] = limit;
  return s;
}

json::Json plain_text_schema() {
  json::Json s = json::Json::object();
  s["type"] = "string";
  s["minLength"] = 1;
  return s;
}

json::Json choice_schema(const std::vector<std::string>& values) {
  json::Json s = json::Json::object();
  s["enum"] = json::Json::array();
  for (const auto& v : values) s["enum"].push_back(v);
  return s;
}

json::Json list_schema(json::Json items, std::uint32_t max, std::optional<std::uint32_t> min) {
  json::Json s = json::Json::object();
  s["type"] = "array";
  // Without a minimum the key is left out, which permits an empty list; a minimum equal to max
  // fixes the length.
  if (min) s["minItems"] = *min;
  s["maxItems"] = max;
  s["items"] = std::move(items);
  return s;
}

json::Json object_schema(std::vector<std::pair<std::string_view, json::Json>> properties,
                         const std::vector<std::string_view>& required) {
  json::Json s = json::Json::object();
  s["type"] = "object";
  s["additionalProperties"] = false;
  s["required"] = json::Json::array();
  // Each name has to be in properties too, since a key that is both required and forbidden could
  // not be met.
  for (auto r : required) s["required"].push_back(r);
  json::Json p = json::Json::object();
  for (auto& [name, schema] : properties) p[std::string(name)] = std::move(schema);
  s["properties"] = std::move(p);
  return s;
}

}  // namespace core::intelligence::local::minutes
