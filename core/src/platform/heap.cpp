#include "platform/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace core::platform::heap {

namespace {

constexpr std::uintptr_t large_page = std::uintptr_t{2} << 20;

int clamp_to_int(std::size_t n) { return n > 0x7fffffffU ? 0x7fffffff : static_cast<int>(n); }

}  // namespace

void prefer_large_pages(std::size_t room) {
  // Every growth of the heap from here on takes `room` more than it needs, a
  // block up to `room` comes from the heap rather than a mapping of its own,
  // and free memory at the top stays.
  ::mallopt(M_TOP_PAD, clamp_to_int(room));
  ::mallopt(M_MMAP_THRESHOLD, clamp_to_int(room));
  ::mallopt(M_TRIM_THRESHOLD, clamp_to_int(room * 2));
  // A block larger than the free top of the heap makes it grow now.
  const std::size_t top = ::mallinfo2().keepcost;
  void* probe = std::malloc(top + 64 * 1024);
  if (!probe) return;
  const auto from = (reinterpret_cast<std::uintptr_t>(probe) + large_page - 1) & ~(large_page - 1);
  const auto to = reinterpret_cast<std::uintptr_t>(::sbrk(0)) & ~(large_page - 1);
  if (to <= from) {
    std::free(probe);
    return;
  }
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  std::free(probe);
  // The free room begins where the probe began, below the first large page:
  // blocks placed there would still be paged in small pages, one trap each.
  // That stretch is taken once and kept, never touched past its header.
  static void* below_first_large_page = nullptr;
  const auto head = from - reinterpret_cast<std::uintptr_t>(probe);
  if (!below_first_large_page && head > 64) below_first_large_page = std::malloc(head - 32);
}

}  // namespace core::platform::heap
