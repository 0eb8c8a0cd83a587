#pragma once
// Strict JSON reading for the program's own files: a key given twice in one
// object is refused, and every failure is sorted into one of four classes
// with the line and column where the text went wrong.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::json {

using Json = nlohmann::ordered_json;

enum class Class {
  syntax,  // not well-formed JSON
  eof,     // the text ended inside a value
  data,    // well-formed, but does not fit the record read from it
  io,      // reading the underlying stream failed
};

struct Error {
  Class cls = Class::syntax;
  std::size_t line = 0;  // from 1; 0 when the failure has no position
  std::size_t col = 0;
  std::string text;

  std::string_view class_code() const;
  // The reader's message, with the position when there is one.
  std::string message() const;
};

// A record-level mismatch: missing field, wrong type, unknown word.
Error data_error(std::string text);

struct ParseOptions {
  // Called with the keys leading to an object that repeats a key; true lets the
  // last value stand there. By default every repeat is refused.
  std::function<bool(const std::vector<std::string>& object_path)> repeat_allowed;
};

[[nodiscard]] std::expected<Json, Error> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace core::json
