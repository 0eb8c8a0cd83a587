/*
 * Holds the process's one view filler in an atomic pointer, which install sets and the other two
 * functions read. The filler is neither copied nor freed here.
 */
#include "contract/session/view_seam.hpp"

#include <atomic>

namespace core::contract::session {

namespace view_seam {

namespace {
std::atomic<const Filler*> g_filler{nullptr};
}

// Release pairs with the acquire in installed(): a thread that sees the pointer also sees the
// filler as it was built before the store.
void install(const Filler* filler) { g_filler.store(filler, std::memory_order_release); }

const Filler* installed() { return g_filler.load(std::memory_order_acquire); }

std::expected<const Filler*, io::Error> required() {
  if (const Filler* filler = installed()) return filler;
  return std::unexpected(io::Error::make(
      io::Kind::other, "no view filler is installed: the view of a meeting cannot be refreshed in this process"));
}

}  // namespace view_seam

}  // namespace core::contract::session
