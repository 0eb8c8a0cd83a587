#pragma once
// The JSON Schemas (draft 2020-12) of the program's own files, compiled in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"
#include "log/value.hpp"

namespace core::contract::schema {

enum class Contract : std::uint8_t {
  config = 0, voiceprints, meta, state, transcript_line, summaries_line, view_op, speakers,
  audio_manifest, cuts_line, stats, minutes, context, models_progress, schedules,
};
inline constexpr std::size_t contract_count = 15;

std::string_view label(Contract c);
std::string_view document_name(Contract c);
// The document's text as compiled in.
std::string_view document_text(Contract c);

struct Violation {
  std::string file;
  std::string path;  // JSON Pointer; empty for the value as a whole
  std::string message;
  std::vector<std::string> unexpected;
  std::optional<std::string> missing;
  // "file/path: message", or "file: message" for the value as a whole.
  std::string display() const;
};

std::vector<Violation> validate_value(Contract c, const json::Json& value, std::string_view label);
// Raw index form; an index of 15 or more stops the process.
std::vector<Violation> validate_value(std::uint8_t index, const json::Json& value, std::string_view label);

// The config schema parsed once per process.
const json::Json& config_schema();
// Adds the keys of every "properties" object found anywhere in a parsed schema.
void collect_properties(const json::Json& schema, std::vector<std::string>& names);
// Every property name any schema declares, sorted by bytes, without repeats.
const std::vector<std::string>& known_property_names();
// The log value of a settings key ("a.b.c"): its pieces as the config schema
// names them, or nothing when the schema has no such key.
std::optional<log::Value> setting_value(std::string_view key);

}  // namespace core::contract::schema
