#pragma once
// Each recording schedule as a timer of the user's service manager (systemd
// for the user): a service that runs `quorvel start … --schedule <id>` and a
// timer with one OnCalendar= line per start, both in the user's unit folder.
// The unit files are the schedule's agent: they are what is written, read
// back when the library moves, and removed. Every call to the service manager
// goes through a `Runner`, which tests replace.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/error.hpp"
#include "schedule/spec.hpp"

namespace quorvel::schedule {

// One `systemctl --user` call and how it ended.
struct Ran {
  bool started = false;
  int wait_status = 0;  // as waitpid gives it
  std::string said;     // what it wrote on standard error, for the failure's detail
  bool ok() const;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // `systemctl --user` with these arguments, waited for.
  virtual Ran systemctl(const std::vector<std::string>& args) = 0;
};

// The real service manager, through /usr/bin/systemctl; each call is logged.
class SystemRunner final : public Runner {
 public:
  Ran systemctl(const std::vector<std::string>& args) override;
};

// Why an agent could not be written or removed.
struct AgentError {
  enum class Kind {
    no_home,  // HOME is unset or not an absolute folder: nothing was written
    files,    // a unit file could not be made, written or removed (or a value cannot go into one)
    manager,  // the service manager could not be reached or refused the timer
    store,    // schedules.json could not be read or written
  };
  Kind kind = Kind::files;
  core::io::Error error;
  std::filesystem::path path;  // the folder or file concerned
};

// "quorvel" for the default app-data folder, else "quorvel-" and eight hex
// digits of the folder's SHA-256: timers of different app-data folders never meet.
std::string label_of(const std::filesystem::path& app_data);
// The label and "-<id>", the stem of the schedule's unit files.
std::string label_for(const std::filesystem::path& app_data, std::uint32_t id);

// The user's unit folder: $XDG_CONFIG_HOME/systemd/user when that is absolute,
// else $HOME/.config/systemd/user; no_home when HOME is unset or relative.
[[nodiscard]] std::expected<std::filesystem::path, AgentError> units_dir();

struct UnitPaths {
  std::filesystem::path service;
  std::filesystem::path timer;
};
[[nodiscard]] std::expected<UnitPaths, AgentError> agent_path_of(std::string_view label);

struct LaunchAgent {
  std::string label;
  std::optional<std::string> title;
  std::uint32_t id = 0;
};

struct UnitTexts {
  std::string service;
  std::string timer;
};

// "*-*-* 09:30:00" for every day, else one "Mon *-*-* 09:30:00" per day.
std::vector<std::string> on_calendar(const Schedule& schedule);
// The two unit files. A value that no unit file can carry as it is (a line
// break or another control character) is refused; quotes, backslashes, "%"
// and "$" are escaped.
[[nodiscard]]
std::expected<UnitTexts, AgentError> unit_texts(const std::filesystem::path& program, const Schedule& schedule,
                                                const std::filesystem::path& library, const LaunchAgent& agent);

// Writes both unit files atomically (temporary sibling, fsync, rename).
[[nodiscard]]
std::expected<UnitPaths, AgentError> write_agent(const std::filesystem::path& program, const Schedule& schedule,
                                                 const std::filesystem::path& library, const LaunchAgent& agent);
// Writes the units, reloads the manager and enables the timer. When the
// manager cannot take it, the files are removed again and the error is a manager one.
[[nodiscard]]
std::expected<UnitPaths, AgentError> install(Runner& runner, const std::filesystem::path& program,
                                             const Schedule& schedule, const std::filesystem::path& library,
                                             const LaunchAgent& agent);
// Disables the timer (its outcome only logged), removes both files and
// reloads; whether there was a file to remove.
[[nodiscard]] std::expected<bool, AgentError> uninstall(Runner& runner, std::string_view label);

struct AgentsOff {
  std::vector<std::uint32_t> ids;
  bool bare = false;
};
// Every schedule's agent of this app-data folder and a bare-label one removed,
// then the list emptied (next_id kept). Stops at the first agent that cannot
// be removed, the store unchanged. Takes the store's lock.
[[nodiscard]] std::expected<AgentsOff, AgentError> off(Runner& runner, const std::filesystem::path& app_data);

// The stored schedules (0 when the store does not read), plus 1 for a bare-label agent.
std::uint64_t count(const std::filesystem::path& app_data);

// The `quorvel` link on the search path that leads to this very program, else the program itself.
std::filesystem::path program_for_schedule(const std::filesystem::path& running, std::string_view search_path);

// The program of a service file's ExecStart=, unescaped; nothing when there is none.
std::optional<std::filesystem::path> program_in(std::string_view service_text);

}  // namespace quorvel::schedule
