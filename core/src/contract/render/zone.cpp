#include "contract/render/zone.hpp"

#include <ctime>
#include <exception>
#include <string>

#include <date/tz.h>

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

}  // namespace core::contract::render
