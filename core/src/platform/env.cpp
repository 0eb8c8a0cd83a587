/*
 * Looks variables up with getenv and returns owned copies; the text form filters the value form.
 */
#include "platform/env.hpp"

#include <cstdlib>

namespace core::platform {

std::optional<std::string> env_value(std::string_view name) {
  // getenv needs a terminating null, which a string_view need not have.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(std::string_view name) {
  auto v = env_value(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace core::platform
