#include "contract/render/zone.hpp"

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
