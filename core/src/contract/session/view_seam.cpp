#include "contract/session/view_seam.hpp"

#include <atomic>

namespace core::contract::session {

namespace view_seam {

namespace {
std::atomic<const Filler*> g_filler{nullptr};
}

void install(const Filler* filler) { g_filler.store(filler, std::memory_order_release); }

const Filler* installed() { return g_filler.load(std::memory_order_acquire); }

}  // namespace view_seam

}  // namespace core::contract::session
