#include "log/machine/symbols.hpp"

#include <backtrace.h>

namespace core::log::machine {

namespace {

void ignore_error(void*, const char*, int) {}

void keep_name(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
  if (name) *static_cast<const char**>(data) = name;
}

// Made on the first lookup; it reads the program's file (and the libraries')
// only then, and is kept for the rest of the process, as the library asks.
backtrace_state* state() {
  static backtrace_state* const made = backtrace_create_state(nullptr, 1, &ignore_error, nullptr);
  return made;
}

}  // namespace

std::string symbol_at(std::uintptr_t pc) {
  backtrace_state* const s = state();
  if (!s) return {};
  const char* name = nullptr;
  backtrace_syminfo(s, pc, &keep_name, &ignore_error, &name);
  return name ? std::string(name) : std::string();
}

}  // namespace core::log::machine
