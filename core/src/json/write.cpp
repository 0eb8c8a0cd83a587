/*
 * Appends JSON text to a caller's string without building a tree. A value read by simdjson is
 * walked recursively, with commas and brackets written on the way down and each scalar handed to
 * the writer for its type. The output string is only added to, so calls made in order form one
 * document.
 */
#include "json/write.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "text/utf8.hpp"

namespace core::json::write {

void string(std::string& out, std::string_view text) {
  // Text that is not UTF-8 keeps nlohmann's own replacement rules.
  if (!core::text::utf8::valid(text)) {
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t from = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    // Bytes that need no escape are passed over and copied later as one run. The unsigned type
    // matters: bytes of multi-byte characters are 0x80 and up, and as negative chars they would
    // look like control characters.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, from, at - from);
    from = at + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
  }
  // Copies the run after the last escape, or the whole text if there was none.
  out.append(text, from, std::string_view::npos);
  out += '"';
}

void number(std::string& out, double v) {
  // JSON has no form for infinity or NaN, and nlohmann's to_chars accepts finite values only.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void number(std::string& out, std::uint64_t v) {
  // The longest value has 20 digits, so the conversion cannot run out of room and its error code
  // can be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void integer(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void element(std::string& out, const simdjson::dom::element& e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      out += '{';
      bool first = true;
      // Held in a local: a range over the result's temporary would dangle.
      const simdjson::dom::object object = e.get_object().value_unsafe();
      for (auto field : object) {
        key(out, field.key, first);
        first = false;
        element(out, field.value);
      }
      out += '}';
      return;
    }
    case element_type::ARRAY: {
      out += '[';
      bool first = true;
      const simdjson::dom::array array = e.get_array().value_unsafe();
      for (auto item : array) {
        if (!first) out += ',';
        first = false;
        element(out, item);
      }
      out += ']';
      return;
    }
    case element_type::STRING: string(out, e.get_string().value_unsafe()); return;
    case element_type::INT64: integer(out, e.get_int64().value_unsafe()); return;
    case element_type::UINT64: number(out, e.get_uint64().value_unsafe()); return;
    case element_type::DOUBLE: number(out, e.get_double().value_unsafe()); return;
    case element_type::BOOL: boolean(out, e.get_bool().value_unsafe()); return;
    case element_type::NULL_VALUE: out += "null"; return;
  }
}

}  // namespace core::json::write
