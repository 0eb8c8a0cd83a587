#pragma once
// Where local times are shown. A zone's offset changes with daylight saving,
// so every instant is converted on its own; a fixed offset never changes.
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace date {
class time_zone;
}

namespace core::contract::render {

class Zone {
 public:
  // UTC.
  Zone() = default;

  static Zone fixed(std::chrono::seconds east);
  // A zone of the zone database by its name ("Europe/Berlin"); nothing when it has none of that name.
  static std::optional<Zone> named(std::string_view name);
  // The process's own, as the C library reads it: TZ (a zone name, a zoneinfo
  // path or a POSIX rule), else the system's zone. The C library reads one
  // zone file, where the zone database would first list all of them (a few
  // milliseconds at the start of every command).
  static Zone of_process();

  // Seconds east of UTC at the instant `t`.
  std::chrono::seconds offset_at(std::chrono::sys_seconds t) const;
  // The local wall-clock reading at `t`, carried as a UTC time so that it
  // formats as written, without a zone.
  std::chrono::sys_seconds wall(std::chrono::sys_seconds t) const;
  // The instants whose wall reading is `wall`, earliest first: one for most
  // readings, two for a reading the clock passes twice when it goes back,
  // none for one it skips when it goes forward.
  std::vector<std::chrono::sys_seconds> instants_of(std::chrono::sys_seconds wall) const;

  bool operator==(const Zone&) const = default;

 private:
  const date::time_zone* named_ = nullptr;
  bool process_ = false;
  std::chrono::seconds fixed_{0};
};

// The zone local times are shown in.
using ZoneReader = std::function<Zone()>;

// Registers the reader the first time it is called in a process; later calls
// change nothing. Safe to call from several threads at once.
void read_local_zone_with(ZoneReader reader);
// The registered reader's answer, or UTC when none was registered.
Zone local_zone();

}  // namespace core::contract::render
