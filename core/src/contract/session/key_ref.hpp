#pragma once
// Where a writing back end's key is kept: a Keychain entry or an environment
// variable, named in the library config's `intelligence.key_ref`. The key
// itself is never written into the config.
#include <optional>
#include <string>
#include <string_view>

namespace core::contract::session {

struct KeyRef {
  enum class Kind { keychain, env };
  Kind kind = Kind::env;
  std::string name;  // never empty

  // "keychain:<account>" or "env:<variable>", trimmed; the scheme must be
  // exactly one of the two and the name not blank. Anything else is no reference.
  static std::optional<KeyRef> parse(std::string_view text);

  bool operator==(const KeyRef&) const = default;
};

}  // namespace core::contract::session
