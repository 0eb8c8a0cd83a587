#pragma once
// Whether the user's agreement to send meetings to a service outside the
// computer is on record for a back end. Only reads.
#include "contract/session/config.hpp"

namespace core::intelligence::consent {

// True when the mode needs no consent, or its consent has non-blank "at" and "version" texts.
bool given(const contract::session::Config& config, contract::session::IntelligenceMode mode);

}  // namespace core::intelligence::consent
