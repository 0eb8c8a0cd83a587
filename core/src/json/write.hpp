#pragma once
// Compact JSON text written straight into a string, byte for byte what
// nlohmann's compact dump (invalid UTF-8 replaced) gives for the same values,
// for the writers of long files that would otherwise build a tree per line.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace simdjson::dom {
class element;
}

namespace core::json::write {

// A JSON string literal, quotes included.
void string(std::string& out, std::string_view text);
// A number; one that is not finite is written as null.
void number(std::string& out, double v);
void number(std::string& out, std::uint64_t v);
void integer(std::string& out, std::int64_t v);
// A value simdjson read, as parse_fast would build it and nlohmann dump it.
void element(std::string& out, const simdjson::dom::element& e);
inline void boolean(std::string& out, bool v) { out += v ? "true" : "false"; }
// `"key":` after a comma unless it opens the object.
inline void key(std::string& out, std::string_view k, bool first = false) {
  if (!first) out += ',';
  // The writers' own keys are plain ASCII, which stands as it is.
  const bool plain = k.size() <= 32 && std::ranges::all_of(k, [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += k;
    out += '"';
  } else {
    string(out, k);
  }
  out += ':';
}
inline void string_or_null(std::string& out, const std::optional<std::string>& v) {
  if (v)
    string(out, *v);
  else
    out += "null";
}

}  // namespace core::json::write
