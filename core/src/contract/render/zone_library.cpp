// The time-zone library opened on first use instead of linked: only a named
// zone needs it, and few commands name one. Its header's templates reach the
// library through two functions, defined here to hand on to the library's own.
#include <date/tz.h>

#include "platform/lasting.hpp"
#include "platform/shared_library.hpp"

#ifndef QUORVEL_DATE_TZ_SONAME
#error "the build names the time-zone library's SONAME"
#endif

namespace {

namespace so = core::platform::shared_library;

struct Tz {
  const date::time_zone* (*locate_zone)(std::string_view) = nullptr;
  // A const member function as the Itanium C++ ABI calls one: the object
  // first (after the place of a returned class), then the arguments.
  date::sys_info (*get_info_impl)(const date::time_zone*, date::sys_seconds) = nullptr;
};

void fill(const so::Binder& bind, Tz& table) {
  bind(table.locate_zone, "_ZN4date11locate_zoneESt17basic_string_viewIcSt11char_traitsIcEE");
  bind(table.get_info_impl,
       "_ZNK4date9time_zone13get_info_implENSt6chrono10time_pointINS1_3_V212system_clockENS1_8durationIlSt5ratioILl1ELl1EEEEEE");
}

// Thrown when missing, as the library's own failures are, which make a zone unknown.
const Tz& library() {
  using Loaded = std::expected<so::Bound<Tz>, so::LoadError>;
  static core::platform::Lasting<const Loaded> once(so::open_table<Tz>({{QUORVEL_DATE_TZ_SONAME, fill}}));
  return so::required(*once);
}

}  // namespace

namespace date {

const time_zone* locate_zone(std::string_view tz_name) { return library().locate_zone(tz_name); }

sys_info time_zone::get_info_impl(sys_seconds tp) const { return library().get_info_impl(this, tp); }

}  // namespace date
