/*
 * Splits a key reference into scheme and name, and gives nothing unless the scheme is known and
 * the name is not blank.
 */
#include "contract/session/key_ref.hpp"

#include "text/white_space.hpp"

namespace core::contract::session {

std::optional<KeyRef> KeyRef::parse(std::string_view text) {
  using text::trim_white_space;
  const std::string_view whole = trim_white_space(text);
  const auto colon = whole.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The scheme is not trimmed again: "env: NAME" gives NAME, but "env :NAME" gives nothing.
  const std::string_view scheme = whole.substr(0, colon);
  // Only the first colon splits: a name may hold further ones.
  const std::string_view name = trim_white_space(whole.substr(colon + 1));
  if (name.empty()) return std::nullopt;
  if (scheme == "env") return KeyRef{Kind::env, std::string(name)};
  if (scheme == "keychain") return KeyRef{Kind::keychain, std::string(name)};
  return std::nullopt;
}

}  // namespace core::contract::session
