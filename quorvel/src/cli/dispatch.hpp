#pragma once
// From a parsed command line to one handler: a meeting named by its folder
// may choose the library, runs that change nothing are marked read-only for
// the log, a command that may write is refused in a library made by a newer
// version, then the command's handler runs and gives the exit code.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "cli/grammar/matches.hpp"
#include "cli/grammar/records.hpp"
#include "cli/manage/models.hpp"
#include "cli/startup.hpp"
#include "report/output.hpp"

namespace quorvel::cli {

// Whether the run cannot change anything. `command` are the matches of the
// command under the root.
bool is_read_only(const Matches& command);
// Whether the command, in the form given, may write into a library.
bool may_write(const Matches& command);

// The permission answers the hidden _permission probe prints.
struct PermissionProbe {
  std::function<std::string(bool mic)> standing;  // the answer line without its newline
  std::function<std::string(bool mic)> ask;
  std::function<std::optional<std::chrono::milliseconds>(bool mic)> read_delay;

  // The capture layer's (core::capture::standing, ask and replay_read_delay).
  static PermissionProbe capture();
};

// What the commands reach the machine through; tests hand in fakes.
struct Services {
  PermissionProbe permission = PermissionProbe::capture();
  manage::ModelsSource models = manage::ModelsSource::builtin();
};

// Runs the parsed command; `matches` are the root's matches the record came from.
int dispatch(Cli& cli, const Matches& matches, const Startup& startup, const Services& services);

}  // namespace quorvel::cli
