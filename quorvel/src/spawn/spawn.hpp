#pragma once
// Starting another copy of this program: where its standard streams go,
// whether it leads a session of its own, reading a child's short answer on a
// pipe within limits, polling a recorder, and the start lock that serialises
// the starting of recordings.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "io/error.hpp"

namespace quorvel::spawn {

// Where a child's standard output and error go.
struct ToFile {
  std::filesystem::path path;  // both streams appended to it, created 0644 when missing
};
struct ToPipe {
  int fd = -1;  // standard output; standard error goes to /dev/null
};
struct Inherit {};
struct ToBoth {
  int fd = -1;  // standard output and error
};
using OutputTo = std::variant<ToFile, ToPipe, Inherit, ToBoth>;

using StopCheck = std::function<bool()>;
using Deadline = std::chrono::steady_clock::time_point;

// The program's own executable run again with `args`; standard input is `input`
// or /dev/null. Responsibility for the child's privacy permissions is always
// disclaimed (a failed disclaim fails the spawn).
// This program's own executable, as the system names it.
[[nodiscard]] std::expected<std::filesystem::path, core::io::Error> own_executable();

[[nodiscard]]
std::expected<pid_t, core::io::Error> spawn_detached(const std::vector<std::string>& args, bool new_session,
                                                     const OutputTo& output, std::optional<int> input = std::nullopt);
// The same with any executable: what spawn_detached runs on top of.
[[nodiscard]]
std::expected<pid_t, core::io::Error> spawn_program(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args, bool new_session,
                                                    const OutputTo& output, std::optional<int> input);
// A child of no new session whose standard output is the write end of a fresh
// pipe: its pid and the read end.
[[nodiscard]] std::expected<std::pair<pid_t, int>, core::io::Error> spawn_piped(const std::vector<std::string>& args);

struct Stopped {};
// "timeout", "poll", "read", "too_long" or "not_utf8".
struct ReadFailed {
  std::string_view word;
};
using Answer = std::variant<std::string, Stopped, ReadFailed>;
inline constexpr std::size_t answer_limit = 4096;
// Reads a child's whole output up to its end; always closes `fd`.
Answer read_answer(int fd, std::optional<Deadline> deadline, const StopCheck& stop);

// An agent test's output (both streams) and its exit status; Stopped; or failed.
struct Said {
  std::string text;
  int status = 0;
};
std::variant<Said, Stopped, std::monostate> agent_host_said(const std::vector<std::string>& args,
                                                            const StopCheck& stop);

// A spawned recorder, polled without blocking.
struct Running {};
struct Exited {
  int status = 0;  // exit code, 128 + signal, or 1 for a stopped child
  bool signalled = false;  // ended by a signal rather than by exiting
};
struct Gone {};
using Wait = std::variant<Running, Exited, Gone>;

class Recorder {
 public:
  explicit Recorder(std::uint32_t pid) : pid_(pid) {}
  std::uint32_t pid() const { return pid_; }
  Wait try_wait() const;
  // Ends this process's own recorder as platform::child::end does, reaped
  // either way: how it ended, or Gone when it could not be waited for.
  Wait end(int signal, std::chrono::milliseconds grace) const;
  // try_wait once the recorder has ended or `most` has passed, whichever is
  // first; a signal (Ctrl-C) ends the wait early.
  Wait wait_for(std::chrono::milliseconds most) const;

 private:
  std::uint32_t pid_;
};

// The exit status of a waitpid status as Recorder::try_wait words it.
int status_of(int wait_status);

// start.lock in the run folder of the app-data folder, held with flock (or
// another lock file of that folder, such as move-library.lock).
class StartLock {
 public:
  // Nothing when the lock could not be had within `patience`, or once `stop`
  // says so (Ctrl-C ends the wait); never an error.
  static std::optional<StartLock> take(const std::filesystem::path& app_data,
                                       std::chrono::milliseconds patience = std::chrono::seconds(20),
                                       const StopCheck& stop = {}, std::string_view file = "start.lock");
  StartLock(StartLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StartLock& operator=(StartLock&&) = delete;
  ~StartLock();

 private:
  explicit StartLock(int fd) : fd_(fd) {}
  int fd_;
};

// The command word of a background start that failed, for the machine log.
std::string_view started_command(const std::vector<std::string>& args);
void warn_not_started(const std::vector<std::string>& args, const core::io::Error& err);

}  // namespace quorvel::spawn
