/*
 * Disclaiming reports success, so spawns proceed; the empty lookup sends responsible_host to the
 * ancestors.
 */
#include "spawn/responsibility.hpp"

namespace quorvel::spawn::responsibility {

int disclaim(posix_spawnattr_t*) { return 0; }

std::optional<pid_t> responsible_for(pid_t) { return std::nullopt; }

}  // namespace quorvel::spawn::responsibility
