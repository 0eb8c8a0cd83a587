#include "contract/render/zone.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>

#include <date/tz.h>

#include "platform/lasting.hpp"

namespace core::contract::render {

namespace {

const date::time_zone* locate(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

Zone Zone::fixed(std::chrono::seconds east) {
  Zone z;
  z.fixed_ = east;
  return z;
}

std::optional<Zone> Zone::named(std::string_view name) {
  const date::time_zone* tz = locate(name);
  if (tz == nullptr) return std::nullopt;
  Zone z;
  z.named_ = tz;
  return z;
}

Zone Zone::of_process() {
  // Reads TZ again, as it stands now.
  tzset();
  Zone z;
  z.process_ = true;
  return z;
}

std::chrono::seconds Zone::offset_at(std::chrono::sys_seconds t) const {
  if (process_) {
    const std::time_t at = static_cast<std::time_t>(t.time_since_epoch().count());
    std::tm local{};
    if (localtime_r(&at, &local) == nullptr) return std::chrono::seconds{0};
    return std::chrono::seconds{local.tm_gmtoff};
  }
  if (named_ == nullptr) return fixed_;
  try {
    return named_->get_info(t).offset;
  } catch (const std::exception&) {
    return std::chrono::seconds{0};
  }
}

std::chrono::sys_seconds Zone::wall(std::chrono::sys_seconds t) const { return t + offset_at(t); }

std::vector<std::chrono::sys_seconds> Zone::instants_of(std::chrono::sys_seconds wall_reading) const {
  // A change of offset moves a reading by at most a day: the offsets in force
  // a day either side give every instant that can show it.
  using std::chrono::hours;
  std::vector<std::chrono::sys_seconds> out;
  for (const auto probe : {wall_reading - hours(26), wall_reading + hours(26)}) {
    const auto t = wall_reading - offset_at(probe);
    if (wall(t) == wall_reading && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the local zone ---------------------------------------------------------

namespace {

// Set once, to a reader that lives as long as the process.
std::atomic<const ZoneReader*> registered{nullptr};

}  // namespace

void read_local_zone_with(ZoneReader reader) {
  if (registered.load(std::memory_order_acquire) != nullptr) return;
  static std::once_flag once;
  std::call_once(once, [&] {
    static platform::Lasting<const ZoneReader> kept(std::move(reader));
    registered.store(&*kept, std::memory_order_release);
  });
}

Zone local_zone() {
  const ZoneReader* reader = registered.load(std::memory_order_acquire);
  if (reader == nullptr || !*reader) return Zone{};
  return (*reader)();
}

}  // namespace core::contract::render
