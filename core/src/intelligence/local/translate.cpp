/*
 * Translates minutes with one model call and then takes back what the model had no business
 * changing. The source JSON plays two parts: answer_schema turns its shape into the schema that
 * the answer must follow, and merge_items walks source and answer side by side to build the
 * result. Parsing comes before any use of the model, and the token count of the minutes sets how
 * long the answer may be.
 */
#include "intelligence/local/translate.hpp"

#include <algorithm>

#include "intelligence/local/fields.hpp"
#include "intelligence/local/summary.hpp"

namespace core::intelligence::local::translate {

using log::Cause;

json::Json answer_schema(const json::Json& value, std::optional<std::string_view> member) {
  json::Json s = json::Json::object();
  if (value.is_null()) {
    s["type"] = "null";
  } else if (value.is_boolean() || value.is_number()) {
    s["const"] = value;
  } else if (value.is_string()) {
    s["type"] = "string";
    // An empty answer is not allowed, even where the source text is empty.
    s["minLength"] = 1;
  } else if (value.is_array() && member == "refs") {
    s["const"] = value;
  } else if (value.is_array()) {
    json::Json items = json::Json::array();
    for (const auto& item : value) items.push_back(answer_schema(item));
    s["type"] = "array";
    // One schema for each position, with both bounds at the source's length, so items can be
    // neither dropped, added nor swapped for another shape.
    s["prefixItems"] = std::move(items);
    s["minItems"] = value.size();
    s["maxItems"] = value.size();
  } else {
    json::Json required = json::Json::array();
    json::Json properties = json::Json::object();
    for (const auto& [key, v] : value.items()) {
      required.push_back(key);
      properties[key] = answer_schema(v, key);
    }
    s["type"] = "object";
    s["additionalProperties"] = false;
    s["required"] = std::move(required);
    s["properties"] = std::move(properties);
  }
  return s;
}

// 1000 tokens give 3512; from 5291 tokens on, where the sum would be 16385, the cap holds.
std::uint32_t answer_limit(std::size_t minutes_tokens) {
  const std::size_t limit = 3 * minutes_tokens + 512;
  return static_cast<std::uint32_t>(std::min<std::size_t>(limit, 16'384));
}

std::expected<json::Json, Failure> run(client::Model& model, const words::Prompts& prompts, const input::Input& input) {
  const std::string_view text = input.section("MINUTES");
  auto source = fields::parse(text);
  if (!source)
    return std::unexpected(Failure::call(Cause::make("input"), "the minutes to translate do not read: " + source.error()));
  const std::string prompt = summary::fill_prompt(prompts, "translate", summary::render_values(input));
  auto n = model.tokens(text);
  if (!n) return std::unexpected(std::move(n.error()));
  auto answer = model.answer("translate", prompt, answer_schema(*source), answer_limit(*n));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The call can succeed and still hold no answer; a partial translation is never merged.
  if (!*answer) return std::unexpected(Failure::call(Cause::make("cut_short"), "the translation was cut short"));
  return minutes::merge_items(*source, **answer);
}

}  // namespace core::intelligence::local::translate

namespace core::intelligence::local::minutes {

// Recurses by the source's shape: {"t": "a", "n": 3} under {"t": "b", "n": 4} gives {"t": "b",
// "n": 3}.
json::Json merge_items(const json::Json& source, const json::Json& translated) {
  if (source.is_null()) return nullptr;
  if (source.is_array() && translated.is_array()) {
    json::Json out = json::Json::array();
    const std::size_t n = std::min(source.size(), translated.size());
    for (std::size_t i = 0; i < n; ++i) out.push_back(merge_items(source[i], translated[i]));
    return out;
  }
  if (source.is_object() && translated.is_object()) {
    json::Json out = translated;
    for (const auto& [key, v] : source.items()) {
      auto it = out.find(key);
      // Built before the erase below, because it points into out.
      json::Json merged = key == "refs" || it == out.end() ? v : merge_items(v, *it);
      if (it != out.end()) out.erase(it);
      out[key] = std::move(merged);
    }
    return out;
  }
  // Only texts are the translation's: a number or flag it changed, or a text it
  // gave as something else, is the source's again.
  if (source.is_string() && translated.is_string()) return translated;
  if (source.is_array() || source.is_object()) return translated;
  return source;
}

}  // namespace core::intelligence::local::minutes
