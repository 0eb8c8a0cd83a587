#pragma once
// Running agent tools and their short commands as children: each leads a
// process group of its own and stopping it kills the whole group; what it
// prints is read by a thread per stream and capped; waits poll every 20 ms
// against a deadline, a stop check and, for a run, an early-finish check.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "io/error.hpp"
#include "platform/child.hpp"

namespace core::intelligence::process {

using Deadline = std::chrono::steady_clock::time_point;
using StopCheck = std::function<bool()>;

inline constexpr std::size_t out_cap = 1'048'576;
inline constexpr std::size_t err_cap = 65'536;

// A program to start, its environment and folder, and where it may write.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // the whole environment, in order
  std::optional<std::filesystem::path> dir;
  std::optional<platform::child::Confine> confine;

  // Sets a variable, replacing its earlier value.
  void set(std::string_view name, std::string value);
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> environment() const;
};

// The command for a tool: PATH is the search folders, the rest of this
// process's environment is kept except the program's own test, replay and
// host-override variables.
Command agent_command(const std::filesystem::path& program);
// Whether a variable of this process's environment stays out of an agent's.
bool held_back(std::string_view name);

struct WatchedState {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::string tail;
  std::optional<std::chrono::steady_clock::time_point> last_output;
  std::uint64_t total = 0;
  bool done = false;
};

// The waiting side's handle on one stream read by a thread of its own.
class Watched {
 public:
  // Starts the reader on `fd` (taken over and closed when the stream ends), keeping the last `cap` bytes.
  static Watched watch_tail(int fd, std::size_t cap);
  // A copy of the tail and the new total when more came since `total` and the stream has been quiet for `quiet`.
  std::optional<std::pair<std::string, std::uint64_t>> seen(std::uint64_t total, std::chrono::milliseconds quiet) const;
  // Waits up to 2 s for the reader to end, then takes the tail.
  std::string collected();
  std::uint64_t total() const;

 private:
  std::shared_ptr<WatchedState> state_;
};

// While one is held this process is the subreaper of its children's
// descendants: whatever a tool leaves behind becomes its child, to be ended.
class Adopting {
 public:
  Adopting();
  Adopting(Adopting&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Adopting& operator=(Adopting&&) = delete;
  Adopting(const Adopting&) = delete;
  ~Adopting();

 private:
  bool held_ = false;
};

struct Spawned {
  pid_t pid = -1;
  std::shared_ptr<Adopting> adopting;
  std::optional<Watched> out;
  std::optional<Watched> err;
  // The command's confinement, when it could not be made: the child runs without.
  std::optional<platform::child::NotConfined> not_confined;
};

// Starts the command leading a process group of its own, standard input from `stdin_fd` (or the null device),
// each output stream watched with its cap (or to the null device when the cap is 0).
[[nodiscard]]
std::expected<Spawned, io::Error> spawn(const Command& command, std::optional<int> stdin_fd, std::size_t out_cap,
                                        std::size_t err_cap);

// Standard output of a short command that exited 0 within the limit; nothing otherwise.
std::optional<std::string> output(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit);

struct Exited {
  int wait_status = 0;
};
struct Finished {};
struct TimedOut {};
struct Interrupted {};
using Ended = std::variant<Exited, Finished, TimedOut, Interrupted, io::Error>;

// Kills the child's group and the child and reaps it, then ends what it left
// behind outside its group; errors ignored.
void stop_child(pid_t pid);

// Kills every child spawned here and not yet reaped, with its group, and
// spawns none after: the waits on them return at once. For a command that
// was told to stop.
void stop_all();
// A child started elsewhere, for `stop_all` to end too; `stop_child` forgets it.
void track(pid_t pid);

// What tells the processes of one run from all others once the program that
// started it has gone: a variable in its tool's environment, which whatever
// the tool starts inherits, the tool's process group with its start, and the
// run folder the tool starts in, which whatever it starts works in or holds
// open until it leaves. (A tool in a PID namespace of its own needs none of
// them: all of its run ends with the program.)
struct RunMark {
  static constexpr std::string_view variable = "QUORVEL_HARNESS_RUN";
  std::string value;
  std::optional<pid_t> group;
  std::optional<std::uint64_t> since;
  std::optional<std::filesystem::path> folder = {};
  // "QUORVEL_HARNESS_RUN=<value>", as the environment holds it.
  std::string entry() const;
};
// Ends what is left of a run whose program has gone: every process of its
// group that started with the tool or later, every process that carries its
// mark, and every process started with the tool or later that works in its
// run folder or holds a file there open, until none is left or `limit` has
// passed; whether none is left.
bool end_left_run(const RunMark& mark, std::chrono::milliseconds limit);

// Waits for a child spawned here until it exits (Exited), `stop` says so
// (Interrupted), `deadline` passes (TimedOut) or `early_finish`, when given,
// says its work is done (Finished); ended any way, it goes with its group and
// what it left behind.
Ended wait_agent(pid_t pid, Deadline deadline, const StopCheck& stop,
                 const std::function<bool()>& early_finish = {});

inline bool never() { return false; }

}  // namespace core::intelligence::process
