#pragma once
// Who answers for a process's privacy permissions. The desktop system this
// program was first made for attributes permissions to a "responsible"
// process and lets a parent disclaim that role for its children; this system
// has no such notion, so the layer here does nothing and knows no one.
#include <spawn.h>
#include <sys/types.h>

#include <optional>

namespace quorvel::spawn::responsibility {

// Makes `attributes` disclaim responsibility for the child: 0, or the error number.
int disclaim(posix_spawnattr_t* attributes);
// The process responsible for `pid`; none when the system cannot tell.
std::optional<pid_t> responsible_for(pid_t pid);

}  // namespace quorvel::spawn::responsibility
