/*
 * Looks up the consent entry that belongs to a mode and accepts it only when complete; modes other
 * than hosted and byok need no entry.
 */
#include "intelligence/consent.hpp"

#include "contract/session/queries.hpp"

namespace core::intelligence::consent {

bool given(const contract::session::Config& config, contract::session::IntelligenceMode mode) {
  using contract::session::IntelligenceMode;
  const char* name = nullptr;
  if (mode == IntelligenceMode::hosted) name = "hosted";
  else if (mode == IntelligenceMode::byok) name = "byok";
  else return true;
  if (!config.consent || !config.consent->is_object()) return false;
  auto it = config.consent->find(name);
  if (it == config.consent->end() || !it->is_object()) return false;
  // An absent, non-string or blank member counts as not filled, so a half-written entry gives no
  // consent.
  auto filled = [&](const char* key) {
    auto v = it->find(key);
    return v != it->end() && v->is_string() && !contract::session::is_blank(v->get_ref<const std::string&>());
  };
  return filled("at") && filled("version");
}

}  // namespace core::intelligence::consent
