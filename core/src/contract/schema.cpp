/*
 * Ties each Contract to a label and a compiled-in schema document, and checks JSON values against
 * those schemas. The enum value is the index into both the `kinds` table and the compiled
 * validators, so the two share one order. Validators, the parsed config schema and the list of
 * property names are each built on first use and kept for the life of the process. The config
 * schema also serves to look up dotted settings keys.
 */
#include "contract/schema.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "contract/schema/validator.hpp"
#include "log/machine.hpp"

// Generated at build time from core/schemas.
namespace core::contract::schema::documents {
std::string_view find(std::string_view name);
std::size_t count();
}  // namespace core::contract::schema::documents

namespace core::contract::schema {

namespace {

struct Kind {
  std::string_view label;
  std::string_view document;
};

// Entries stand in the order of the Contract enum, because index_of casts the enum value straight
// to a position here. A new contract needs its entry at the same place and a higher
// `contract_count`.
constexpr std::array<Kind, contract_count> kinds{{
    {"config.json", "config.schema.json"},
    {"voiceprints.json", "voiceprints.schema.json"},
    {"meta.json", "meta.schema.json"},
    {"state.json", "state.schema.json"},
    {"transcript.jsonl", "transcript-line.schema.json"},
    {"summaries.jsonl", "summaries-line.schema.json"},
    {"view.jsonl", "view-op.schema.json"},
    {"speakers.json", "speakers.schema.json"},
    {"audio/manifest.json", "manifest.schema.json"},
    {"audio/cuts.jsonl", "cuts-line.schema.json"},
    {"log/stats.json", "stats.schema.json"},
    {"minutes.<lang>.json", "minutes.schema.json"},
    {"context.json", "context.schema.json"},
    {"run/models.json", "models-progress.schema.json"},
    {"schedules.json", "schedules.schema.json"},
}};

std::size_t index_of(Contract c) {
  const auto i = static_cast<std::size_t>(c);
  if (i >= contract_count) log::machine::panic(fmt::format("schema index {} is out of range", i));
  return i;
}

// The validators, compiled together on the first validation. The documents
// are fixed texts, so a failure here means a broken build.
const std::vector<validator::Validator>& table() {
  // A static local is initialised once even when several threads arrive together. The loop follows
  // `kinds`, so validator 2 belongs to "meta.json", as Contract::meta does.
  static const std::vector<validator::Validator> validators = [] {
    std::vector<validator::Validator> out;
    out.reserve(contract_count);
    for (const auto& kind : kinds) {
      auto parsed = json::parse(documents::find(kind.document));
      if (!parsed) log::machine::panic(fmt::format("{} is not JSON: {}", kind.document, parsed.error().message()));
      auto compiled = validator::Validator::compile(*parsed);
      if (!compiled) {
        log::machine::panic(fmt::format("{} is not a usable schema: {}", kind.document, compiled.error().message()));
      }
      out.push_back(std::move(*compiled));
    }
    return out;
  }();
  return validators;
}

}  // namespace

std::string_view label(Contract c) { return kinds[index_of(c)].label; }
std::string_view document_name(Contract c) { return kinds[index_of(c)].document; }
std::string_view document_text(Contract c) { return documents::find(document_name(c)); }

std::string Violation::display() const {
  if (path.empty()) return fmt::format("{}: {}", file, message);
  // A JSON Pointer that is not empty begins with "/", so it follows the file name without a
  // separator.
  return fmt::format("{}{}: {}", file, path, message);
}

std::vector<Violation> validate_value(Contract c, const json::Json& value, std::string_view label) {
  const auto& v = table()[index_of(c)];
  std::vector<Violation> out;
  // `validate` returns its findings by position in the value; only the file name comes from here,
  // and it is the caller's `label`, not the one in `kinds`.
  for (auto& f : v.validate(value)) {
    out.push_back(Violation{std::string(label), std::move(f.location), std::move(f.message), std::move(f.unexpected),
                            std::move(f.missing)});
  }
  return out;
}

std::vector<Violation> validate_value(std::uint8_t index, const json::Json& value, std::string_view label) {
  if (index >= contract_count) log::machine::panic(fmt::format("schema index {} is out of range", index));
  return validate_value(static_cast<Contract>(index), value, label);
}

const json::Json& config_schema() {
  // Left empty (null) if the text does not parse: walks of it then find nothing.
  static const json::Json schema = [] {
    auto parsed = json::parse(document_text(Contract::config));
    return parsed ? std::move(*parsed) : json::Json();
  }();
  return schema;
}

// Walks every value of the schema, so nested declarations are found wherever they sit:
// {"properties": {"a": {"properties": {"b": {}}}}} adds "a", then "b". Names are appended as met,
// repeats included.
void collect_properties(const json::Json& schema, std::vector<std::string>& names) {
  if (schema.is_array()) {
    for (const auto& item : schema) collect_properties(item, names);
    return;
  }
  if (!schema.is_object()) return;
  if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
    for (const auto& [name, sub] : it->items()) names.push_back(name);
  }
  for (const auto& [key, sub] : schema.items()) collect_properties(sub, names);
}

const std::vector<std::string>& known_property_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& kind : kinds) {
      auto parsed = json::parse(documents::find(kind.document));
      // A document that does not parse adds no names here, whereas table() stops the process for
      // it.
      if (parsed) collect_properties(*parsed, out);
    }
    std::sort(out.begin(), out.end());
    // `unique` drops only neighbouring repeats, so the sort has to come first.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return names;
}

// Goes down one "properties" level for each piece between dots. For "a.b" it finds "a" at the top,
// then "b" under the schema of "a". One unknown piece makes the whole key yield nothing, never a
// partial value.
std::optional<log::Value> setting_value(std::string_view key) {
  if (key.empty()) return std::nullopt;
  const json::Json* node = &config_schema();
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto end = key.find('.', start);
    auto piece = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Also ends the walk when the config schema is null or a subschema is a plain `true` or
    // `false`.
    if (!node->is_object()) return std::nullopt;
    auto props = node->find("properties");
    if (props == node->end() || !props->is_object()) return std::nullopt;
    auto it = props->find(std::string(piece));
    if (it == props->end()) return std::nullopt;
    // The schema is kept for the life of the process, so its keys can be held as views.
    pieces.push_back(it.key());
    node = &it.value();
    if (end == std::string_view::npos) break;
    // After a trailing dot this equals the key's length, which `substr` allows; the last piece is
    // then empty and is looked up like the others.
    start = end + 1;
  }
  return log::Value::joined(std::move(pieces), ".");
}

}  // namespace core::contract::schema
