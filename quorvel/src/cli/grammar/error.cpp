/*
 * Stores and reads the context values of a parse error, a short list searched from the front and
 * holding one value for each kind.
 */
#include "cli/grammar/error.hpp"

namespace quorvel::cli {

std::string context_text(const ContextValue& value) {
  if (const auto* one = std::get_if<std::string>(&value)) return *one;
  std::string out;
  for (const auto& item : std::get<std::vector<std::string>>(value)) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// A second value for the same kind replaces the first in its place, so get never meets an outdated
// one.
ParseError& ParseError::with(ContextKind kind, ContextValue value) {
  for (auto& [k, v] : context_) {
    if (k == kind) {
      v = std::move(value);
      return *this;
    }
  }
  context_.emplace_back(kind, std::move(value));
  return *this;
}

const ContextValue* ParseError::get(ContextKind kind) const {
  for (const auto& [k, v] : context_) {
    if (k == kind) return &v;
  }
  return nullptr;
}

std::optional<std::string> ParseError::text(ContextKind kind) const {
  const auto* value = get(kind);
  if (!value) return std::nullopt;
  return context_text(*value);
}

}  // namespace quorvel::cli
