#pragma once
// The "pattern" keyword of our schemas, matched with PCRE2 in UTF mode with
// Unicode properties (JIT-compiled where the machine allows).
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace core::contract::schema::pattern {

class Pattern {
 public:
  // The error text says what is wrong and where.
  [[nodiscard]] static std::expected<Pattern, std::string> compile(std::string_view source);

  // JSON Schema semantics: true when the expression matches somewhere in the
  // text (anchor it with ^ and $ to demand the whole text). A text that is not
  // valid UTF-8, or a match that exceeds PCRE2's limits, does not match.
  bool search(std::string_view utf8) const;

  const std::string& source() const { return source_; }

 private:
  struct Code;
  std::string source_;
  std::shared_ptr<const Code> code_;
};

}  // namespace core::contract::schema::pattern
