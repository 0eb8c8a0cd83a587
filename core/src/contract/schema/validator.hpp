#pragma once
// A JSON Schema (draft 2020-12) validator for the keywords our own documents
// use. A keyword outside that set makes compiling fail, so a schema is never
// half checked. Every failure is collected, each with its instance location.
//
// Applicators: $ref (to "#" and pointers inside the document), allOf, anyOf,
// oneOf, not, if/then/else, properties, patternProperties,
// additionalProperties, items, prefixItems. Assertions: type (with
// "integer"), enum, const, required, minimum, maximum, exclusiveMinimum,
// exclusiveMaximum, minLength, maxLength, pattern, minItems, maxItems,
// uniqueItems, minProperties, maxProperties. Annotations only: format, title,
// description, default, examples, $comment, $id, $schema, $defs.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/strict.hpp"

namespace core::contract::schema::validator {

struct Failure {
  std::string location;  // JSON Pointer into the instance; empty for the whole value
  std::string keyword;   // the keyword that failed, such as "required"
  std::string message;   // one English sentence
  std::vector<std::string> unexpected;  // additionalProperties: the names not allowed
  std::optional<std::string> missing;   // required: the absent name
};

struct CompileError {
  std::string text;
  const std::string& message() const { return text; }
};

struct Compiled;

class Validator {
 public:
  [[nodiscard]] static std::expected<Validator, CompileError> compile(const json::Json& schema);

  // Every failure, in the order the schema's keywords are written. Where
  // alternatives (anyOf, oneOf) or "not" fail, the value gets one failure and
  // nothing is said about its members.
  std::vector<Failure> validate(const json::Json& instance) const;
  bool valid(const json::Json& instance) const;

 private:
  std::shared_ptr<const Compiled> compiled_;
};

// JSON Schema equality: numbers by value (1 equals 1.0), objects whatever
// their member order.
bool equal(const json::Json& a, const json::Json& b);

// A JSON Pointer token: "~" as "~0", "/" as "~1".
std::string pointer_token(std::string_view key);
// The key a token names: "~1" as "/", then "~0" as "~".
std::string pointer_key(std::string_view token);

}  // namespace core::contract::schema::validator
