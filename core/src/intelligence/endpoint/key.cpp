/*
 * Turns a key reference into the key itself. The reference is parsed into a kind and a name, which
 * choose between the environment lookup and the keychain; both ways end in the same trimming and
 * the same test for an empty value. Failures come back as a KeyError, which can be turned into a
 * log cause within "key".
 */
#include "intelligence/endpoint/key.hpp"

#include <cstdlib>

#include "platform/env.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::endpoint {

std::optional<KeyRef> KeyRef::parse(std::string_view text) {
  const std::string_view t = text::trim_white_space(text);
  // The first colon splits, so keychain:a:b names the entry a:b. The scheme is matched exactly:
  // Env:X is refused.
  const auto colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = t.substr(0, colon);
  const std::string_view name = text::trim_white_space(t.substr(colon + 1));
  if (name.empty()) return std::nullopt;
  if (scheme == "env") return KeyRef{Kind::env, std::string(name)};
  if (scheme == "keychain") return KeyRef{Kind::keychain, std::string(name)};
  return std::nullopt;
}

log::Cause KeyError::cause() const {
  if (std::holds_alternative<BadRef>(v_)) return log::Cause::make("bad_ref").within("key");
  if (auto* m = std::get_if<Missing>(&v_))
    return log::Cause::make(m->ref.kind == KeyRef::Kind::env ? "env_unset" : "keychain_empty").within("key");
  return std::get<Keychain>(v_).error.cause().within("key");
}

std::expected<std::string, KeyError> resolve_key(std::string_view ref, const keychain::Keychain& store,
                                                 const EnvLookup& env) {
  auto parsed = KeyRef::parse(ref);
  if (!parsed) return std::unexpected(KeyError(KeyError::BadRef{}));
  std::optional<std::string> value;
  if (parsed->kind == KeyRef::Kind::env) {
    value = env(parsed->name);
  } else {
    auto read = store.read(parsed->name);
    if (!read) return std::unexpected(KeyError(KeyError::Keychain{read.error()}));
    value = std::move(*read);
  }
  if (value) {
    // A value of white space alone counts as missing, so a variable set to blanks is reported as
    // env_unset.
    const std::string_view key = text::trim_white_space(*value);
    if (!key.empty()) return std::string(key);
  }
  return std::unexpected(KeyError(KeyError::Missing{std::move(*parsed)}));
}

std::optional<std::string> process_env(const std::string& name) { return platform::env_text(name); }

}  // namespace core::intelligence::endpoint
