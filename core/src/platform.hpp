#pragma once
// This program's window onto the machine: per-user folders, the device id,
// process queries and machine state. Nothing here fails loudly: a query that
// cannot get its answer gives no answer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::platform {

// The app-data folder: QUORVEL_APP_DATA, else this platform's folder
// (default_app_data_dir), except while the folder an earlier version kept is
// still there and this platform's place does not hold one of its own.
std::filesystem::path app_data_dir();
// $XDG_DATA_HOME/quorvel, else ~/.local/share/quorvel.
std::filesystem::path default_app_data_dir();
// Where versions before this one kept the app-data folder.
std::filesystem::path legacy_app_data_dir();
// What stands at this platform's place beside an earlier version's folder:
// nothing; an empty folder or a link to nothing, which the move replaces; a
// folder in use (settings of its own, or the copy of the earlier one); or
// anything else, which keeps the earlier folder in use where it is.
enum class NewPlace : std::uint8_t { free, vacant, own, in_the_way };
NewPlace new_place(const std::filesystem::path& place);
// In the new folder of a copy while the earlier one is still to be removed.
inline constexpr std::string_view moved_from_mark = ".quorvel-moved-from";
std::filesystem::path models_dir();
std::filesystem::path audio_dir();
// The home folder: HOME, or the user database when HOME is unset.
std::filesystem::path home_dir();

// This machine's stable id, kept in device.json in the app-data folder.
std::optional<std::string> device_id();

struct ThisDevice {
  std::string name;
  std::vector<std::string> other_names;
  std::optional<std::string> id;

  bool is(std::string_view name) const;
  ThisDevice with_id(std::optional<std::string> id) const;
  bool recorded(const std::optional<std::string>& recorded_name, const std::optional<std::string>& recorded_id) const;
};

// Whether the process runs: signal 0 reaches it (or is refused only for lack
// of permission) and it is no zombie waiting for its parent. With `started`
// (as `process_start` gives it), a process that started at another time is
// another one under a reused id, and not alive.
bool pid_alive(std::int32_t pid, std::optional<std::uint64_t> started = std::nullopt);
// When the process started, in clock ticks since boot (/proc/<pid>/stat); nothing when it cannot be read.
std::optional<std::uint64_t> process_start(std::int32_t pid);
// What /proc/<pid>/stat says of a process: its state letter, parent, process group and start.
struct ProcessStat {
  char state = '?';
  std::optional<std::int32_t> parent;
  std::optional<std::int32_t> group;
  std::optional<std::uint64_t> started;
  // A zombie, or one on its way out: it runs no more.
  bool ended() const;
};
std::optional<ProcessStat> process_stat(std::int32_t pid);
std::optional<std::filesystem::path> pid_path(std::int32_t pid);
bool runs(std::int32_t pid, const std::filesystem::path& program);
bool ours(std::int32_t pid);
bool app_running();
// The ids of the processes of this machine, as /proc lists them.
std::vector<std::int32_t> process_ids();
// Whether the environment the process was started with holds `entry` ("NAME=value"); false when it cannot be read.
bool environment_holds(std::int32_t pid, std::string_view entry);
// Whether the process works in `folder` or below it (its folder or its root)
// or holds a file there open, the folder gone since or not; false when that
// cannot be read.
bool holds_under(std::int32_t pid, const std::filesystem::path& folder);
std::optional<std::uint32_t> pid_in_name(std::string_view text);
// How many processors this process may run on (its affinity mask), at least 1.
std::uint32_t usable_processors();
// Total CPU seconds of this process and the part spent at background priority.
std::optional<std::pair<double, double>> cpu_seconds();
bool running_hot();
bool make_way(bool on);
// Releases this process's flock on the open file.
void unlock(int fd);

}  // namespace core::platform
