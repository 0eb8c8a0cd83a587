#pragma once
// Key references: the setting names where the key lives ("env:<variable>" or
// "keychain:<entry>"), never the key itself; the key is looked up each time a
// back end is built.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "intelligence/keychain.hpp"
#include "log/cause.hpp"

namespace core::intelligence::endpoint {

struct KeyRef {
  enum class Kind { keychain, env };
  Kind kind = Kind::env;
  std::string name;
  static std::optional<KeyRef> parse(std::string_view text);
  bool operator==(const KeyRef&) const = default;
};

class KeyError {
 public:
  struct BadRef {};
  struct Missing { KeyRef ref; };
  struct Keychain { keychain::KeychainError error; };
  using Value = std::variant<BadRef, Missing, Keychain>;

  KeyError(Value v) : v_(std::move(v)) {}
  const Value& value() const { return v_; }
  log::Cause cause() const;

 private:
  Value v_;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

[[nodiscard]]
std::expected<std::string, KeyError> resolve_key(std::string_view ref, const keychain::Keychain& store,
                                                 const EnvLookup& env);

// The process environment as a lookup.
std::optional<std::string> process_env(const std::string& name);

}  // namespace core::intelligence::endpoint
