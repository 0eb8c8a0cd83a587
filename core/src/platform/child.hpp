#pragma once
// Starting a program as a child process, each of its standard streams set as
// the caller asks; and running one to collect what it prints, within a
// deadline and up to a size: a child that hangs or floods its pipes can
// neither stall nor exhaust the caller.
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "io/error.hpp"

namespace core::platform::child {

// Where one standard stream of a child comes from or goes to.
struct Inherit {};  // the caller's own
struct DevNull {};  // /dev/null, read or written
struct Fd {
  int fd = -1;  // a descriptor of the caller's
};
struct AppendTo {
  std::filesystem::path path;  // written at its end, created 0644 when missing
};
using Stream = std::variant<Inherit, DevNull, Fd, AppendTo>;

enum class Group {
  caller,   // the caller's process group and session
  own,      // leads a process group of its own
  session,  // leads a session of its own
};

struct Spawn {
  std::filesystem::path program{};
  std::vector<std::string> args{};  // argv[1] on
  Stream in = DevNull{};
  Stream out = DevNull{};
  Stream err = DevNull{};
  Group group = Group::caller;
  // The child's whole environment as "NAME=value" entries; the caller's own when not given.
  std::optional<std::vector<std::string>> env{};
  // The folder the child starts in; the caller's when not given.
  std::optional<std::filesystem::path> dir{};
  // A last say on the attributes; its error fails the start.
  std::function<std::expected<void, io::Error>(posix_spawnattr_t*)> attributes{};
  // The child is sent SIGKILL when the thread that started it ends, however
  // this process ends: a tool never outlives the run that started it. Such a
  // child takes no `attributes`.
  bool die_with_parent = false;
};

// Starts `spawn.program` and returns at once. Every step of setting the child
// up is checked: a stream that cannot be set fails the start rather than leave
// the child one it was not meant to have. The child gets no descriptor of the
// caller's beyond its three standard streams, and nothing of the caller's code
// runs between the fork and the exec.
[[nodiscard]] std::expected<pid_t, io::Error> start(const Spawn& spawn);

// A child that can change nothing under `read_only` but what lies under
// `writable`, a folder inside it; both canonical. It sees every file as
// before, keeps its user, and whatever it starts is held the same way.
struct Confine {
  std::filesystem::path read_only;
  std::filesystem::path writable;
};
// Why a child runs unconfined: the step that failed and its errno.
struct NotConfined {
  std::string_view step;  // "statvfs", "unshare", "setgroups", "uid_map", "gid_map", "private", "bind", "remount"
  int err = 0;
};
struct Started {
  pid_t pid = -1;
  std::optional<NotConfined> not_confined;  // nothing when the child is confined
};
// The same, the child confined in a mount namespace of its own (and a user
// namespace of its own where this process may not make one without), and,
// where the system allows one, as the first process of a PID namespace of its
// own: when it ends every process it started ends with it. A confinement the
// system does not allow leaves the child to run unconfined, started afresh
// with neither, and says why. `spawn.attributes` is refused.
[[nodiscard]] std::expected<Started, io::Error> start(const Spawn& spawn, const Confine& confine);

// The children of this process that it did not start itself (through
// `start`) but adopted from a child that ended before its own children,
// zombies included.
std::vector<pid_t> adopted();

// Waits for a child of this process however long it takes: its wait status,
// or nothing when it cannot be waited for.
std::optional<int> reap(pid_t pid);
// Ends a child of this process that may still run: `signal`, up to `grace`
// for it to exit, then SIGKILL. It is reaped either way; one already ended is
// only reaped. Its wait status, or nothing when it cannot be waited for.
std::optional<int> end(pid_t pid, int signal, std::chrono::milliseconds grace);
// The same for a child that leads a process group, with all of its group:
// `signal` to the group, up to `grace` for the leader to exit, then SIGKILL to
// the group, which may outlive its leader. A leader that has left its group
// is sent each signal too.
std::optional<int> end_group(pid_t leader, int signal, std::chrono::milliseconds grace);
// Waits for a child of this process until `limit`: its wait status, or nothing
// when it was killed for taking too long (and reaped) or cannot be waited for.
std::optional<int> wait_within(pid_t pid, std::chrono::milliseconds limit);

struct Limits {
  std::chrono::milliseconds deadline{2000};
  std::size_t output_cap = 64 * 1024;  // bytes kept of each stream; the rest is read and dropped
};

struct Finished {
  int wait_status = 0;  // as waitpid gives it
  std::string out;
  std::string err;
  bool out_cut = false;  // standard output went past the cap
  bool err_cut = false;

  bool exited_zero() const;
};

enum class Failure {
  not_started,  // the program could not be run (missing, not executable, no pipes)
  timed_out,    // the deadline passed: the child and its process group were killed
};

// Runs `program` with `args` (argv[1] on), standard input from /dev/null and
// the caller's environment. The child leads its own process group, so that
// whatever it started goes with it when the deadline passes.
[[nodiscard]]
std::expected<Finished, Failure> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const Limits& limits = {});
// The same with `input` written to the child's standard input, which then
// closes; a child that stops reading early loses the rest without harm.
[[nodiscard]]
std::expected<Finished, Failure> run_fed(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         std::string_view input, const Limits& limits = {});

}  // namespace core::platform::child
