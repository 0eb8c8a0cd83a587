/*
 * Collects return addresses through the unwinder, which calls back once per frame until the stack
 * ends or the caller's buffer is full.
 */
#include "log/machine/stack_walk.hpp"

#include <unwind.h>

namespace core::log::machine {

namespace {

struct Walk {
  void** out;
  int cap;
  int n;  // -1 while in walk_stack's own frame
};

_Unwind_Reason_Code note_frame(_Unwind_Context* context, void* arg) {
  auto* walk = static_cast<Walk*>(arg);
  const _Unwind_Ptr ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  if (walk->n >= 0) walk->out[walk->n] = reinterpret_cast<void*>(ip);
  // The count starts at -1 to skip one frame: with cap 1, the second call stores out[0] and stops.
  return ++walk->n == walk->cap ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

[[gnu::noinline]] int walk_stack(void** out, int cap) noexcept {
  if (cap <= 0) return 0;
  Walk walk{out, cap, -1};
  _Unwind_Backtrace(&note_frame, &walk);
  return walk.n > 0 ? walk.n : 0;
}

}  // namespace core::log::machine
