#pragma once
// The return addresses of the calling thread's stack, from the unwinder the
// program links. Unlike backtrace(3), which opens the unwinder on its first
// call, nothing is loaded or allocated: safe in a signal handler, and no
// start-up call is needed to make it so.
#include <cstddef>

namespace core::log::machine {

// Fills `out` with up to `cap` return addresses, the caller's first; how many.
int walk_stack(void** out, int cap) noexcept;

}  // namespace core::log::machine
