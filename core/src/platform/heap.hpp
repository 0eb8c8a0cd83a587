#pragma once
// How the heap of a short command is backed. A command that reads a long
// meeting touches some megabytes of fresh heap once and exits; in a virtual
// machine each first touch of a small page is a trap costing microseconds,
// thousands of them per run. Grown in one step and backed by large pages where
// the kernel gives them on request, the same heap costs a handful of traps.
#include <cstddef>

namespace core::platform::heap {

// Grows the heap now by `room` bytes, asks the kernel for large pages over
// that room, and keeps freed memory in the process rather than handing it back
// (which would also split the large-page area). For runs that end soon: a
// long-lived process keeps the default. Harmless where large pages are off.
void prefer_large_pages(std::size_t room);

}  // namespace core::platform::heap
