// simdjson opened on first use instead of linked. Its parsers are templates
// compiled into our code; they reach the library through a few functions only
// (the number parser's slow path when not inlined), which are defined here and
// hand on to the library's own. `--version`, `--help` and plain-ASCII checks
// never call them, and so never load it.
#include <simdjson.h>

#include "platform/lasting.hpp"
#include "platform/shared_library.hpp"

#ifndef QUORVEL_SIMDJSON_SONAME
#error "the build names simdjson's SONAME"
#endif

namespace {

namespace so = core::platform::shared_library;

struct Simdjson {
  simdjson::internal::atomic_ptr<const simdjson::implementation>& (*get_active_implementation)() = nullptr;
  bool (*validate_utf8)(const char*, std::size_t) noexcept = nullptr;
  double (*from_chars)(const char*) noexcept = nullptr;
  double (*from_chars_until)(const char*, const char*) noexcept = nullptr;
};

void fill(const so::Binder& bind, Simdjson& table) {
  bind(table.get_active_implementation, "_ZN8simdjson25get_active_implementationEv");
  bind(table.validate_utf8, "_ZN8simdjson13validate_utf8EPKcm");
  bind(table.from_chars, "_ZN8simdjson8internal10from_charsEPKc");
  bind(table.from_chars_until, "_ZN8simdjson8internal10from_charsEPKcS2_");
}

const Simdjson& library() {
  using Loaded = std::expected<so::Bound<Simdjson>, so::LoadError>;
  static core::platform::Lasting<const Loaded> once(so::open_table<Simdjson>({{QUORVEL_SIMDJSON_SONAME, fill}}));
  return so::required(*once);
}

}  // namespace

namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
  return library().get_active_implementation();
}

bool validate_utf8(const char* buf, size_t len) noexcept { return library().validate_utf8(buf, len); }

double internal::from_chars(const char* first) noexcept { return library().from_chars(first); }

double internal::from_chars(const char* first, const char* end) noexcept {
  return library().from_chars_until(first, end);
}

}  // namespace simdjson
