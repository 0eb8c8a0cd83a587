/*
 * Starts child processes, collects what they write and tells how they ended. The spawning
 * functions lead into spawn_program, which describes the child's streams, group and attributes to
 * the platform layer. A piped child's read end is handed to read_answer, which closes it, while
 * the child itself still has to be reaped or ended. Recorder turns the state of a pid into
 * Running, Exited or Gone, and StartLock holds a file lock for as long as the object owns its
 * descriptor.
 */
#include "spawn/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "log/cause.hpp"
#include "log/machine.hpp"
#include "platform.hpp"
#include "platform/child.hpp"
#include "spawn/responsibility.hpp"
#include "text/utf8.hpp"

namespace quorvel::spawn {

namespace fs = std::filesystem;
using core::io::Error;
using core::io::Kind;

std::expected<fs::path, Error> own_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error::os(ec.value(), "current executable"));
  return p;
}

std::expected<pid_t, Error> spawn_program(const fs::path& program, const std::vector<std::string>& args,
                                          bool new_session, const OutputTo& output, std::optional<int> input) {
  namespace child = core::platform::child;
  // Program arguments are C strings that stop at the first NUL: "a\0b" would reach the child as
  // "a", so it is refused before anything starts.
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos) return std::unexpected(Error::make(Kind::invalid_input, "argument holds a NUL byte"));
  child::Spawn spawn{.program = program,
                     .args = args,
                     .in = input ? child::Stream(child::Fd{*input}) : child::DevNull{},
                     .out = child::Inherit{},
                     .err = child::Inherit{},
                     .group = new_session ? child::Group::session : child::Group::caller,
                     .attributes = [](posix_spawnattr_t* attributes) -> std::expected<void, Error> {
                       if (int v = responsibility::disclaim(attributes); v != 0)
                         return std::unexpected(
                             Error::make(Kind::other, "responsibility_spawnattrs_setdisclaim: " + std::to_string(v)));
                       return {};
                     }};
  // ToPipe discards the error stream, so that stray messages cannot mix with an answer; ToBoth
  // sends the two streams to one descriptor. Without any of these three the child writes where its
  // parent does.
  if (const auto* f = std::get_if<ToFile>(&output)) {
    spawn.out = child::AppendTo{f->path};
    spawn.err = child::AppendTo{f->path};
  } else if (const auto* p = std::get_if<ToPipe>(&output)) {
    spawn.out = child::Fd{p->fd};
    spawn.err = child::DevNull{};
  } else if (const auto* b = std::get_if<ToBoth>(&output)) {
    spawn.out = child::Fd{b->fd};
    spawn.err = child::Fd{b->fd};
  }
  return child::start(spawn);
}

std::expected<pid_t, Error> spawn_detached(const std::vector<std::string>& args, bool new_session,
                                           const OutputTo& output, std::optional<int> input) {
  auto exe = own_executable();
  if (!exe) return std::unexpected(exe.error());
  return spawn_program(*exe, args, new_session, output, input);
}

namespace {

[[nodiscard]]
std::expected<std::array<int, 2>, Error> cloexec_pipe() {
  std::array<int, 2> fds{};
  if (::pipe(fds.data()) != 0) return std::unexpected(Error::last_os("pipe"));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return fds;
}

}  // namespace

// On success the caller owns the read end and a child still to be reaped; on failure both ends are
// closed here.
std::expected<std::pair<pid_t, int>, Error> spawn_piped(const std::vector<std::string>& args) {
  auto fds = cloexec_pipe();
  if (!fds) return std::unexpected(fds.error());
  auto pid = spawn_detached(args, false, ToPipe{(*fds)[1]});
  ::close((*fds)[1]);
  if (!pid) {
    ::close((*fds)[0]);
    return std::unexpected(pid.error());
  }
  return std::pair{*pid, (*fds)[0]};
}

// Takes over `fd` and closes it on every return. Only end of file completes an answer, so a
// descendant of the child that keeps the write end open delays it too.
Answer read_answer(int fd, std::optional<Deadline> deadline, const StopCheck& stop) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string got;
  for (;;) {
    if (stop && stop()) return Stopped{};
    // No single wait exceeds 200 ms, which bounds how late a stop is noticed. With 50 ms left to
    // the deadline the wait is 50; a remainder under 1 ms is cut to 0, and the loop turns without
    // waiting until the deadline passes.
    int timeout_ms = 200;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (*deadline <= std::chrono::steady_clock::now()) return ReadFailed{"timeout"};
      if (left.count() < 200) timeout_ms = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReadFailed{"poll"};
    }
    if (ready == 0) continue;
    char buf[256];
    // A hang-up without data also ends the poll; the read then returns 0, the end of the answer.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) {
      // Checked on the whole text, since one character may be split between two reads.
      if (!core::text::utf8::valid(got)) return ReadFailed{"not_utf8"};
      return got;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return ReadFailed{"read"};
    }
    got.append(buf, static_cast<std::size_t>(n));
    // Tested after each append, so the text exceeds the limit by at most one buffer before it is
    // given up.
    if (got.size() > answer_limit) return ReadFailed{"too_long"};
  }
}

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) gives 137.
int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

// There is no deadline: the wait lasts until the output ends, reading fails or `stop` says so.
// monostate means that starting or reading failed, as distinct from Stopped.
std::variant<Said, Stopped, std::monostate> agent_host_said(const std::vector<std::string>& args,
                                                            const StopCheck& stop) {
  auto fds = cloexec_pipe();
  if (!fds) return std::monostate{};
  auto pid = spawn_detached(args, false, ToBoth{(*fds)[1]});
  ::close((*fds)[1]);
  if (!pid) {
    ::close((*fds)[0]);
    return std::monostate{};
  }
  Answer answer = read_answer((*fds)[0], std::nullopt, stop);
  if (auto* text = std::get_if<std::string>(&answer))
    return Said{std::move(*text), status_of(core::platform::child::reap(*pid).value_or(0))};
  core::platform::child::end(*pid, SIGINT, std::chrono::seconds(5));
  if (std::holds_alternative<Stopped>(answer)) return Stopped{};
  return std::monostate{};
}

namespace {

// The recorder's end as its wait status tells it; one killed is logged.
Exited reaped(std::uint32_t pid, int status) {
  if (WIFSIGNALED(status) && WTERMSIG(status) >= 1 && WTERMSIG(status) <= 126) {
    core::log::machine::error("child", "killed",
                              {{"pid", core::log::Value::count(pid)}, {"sig", core::log::Value::count(WTERMSIG(status))}});
  }
  // The flag tells a recorder that exited with code 137 from one killed by signal 9, as both give
  // 137.
  return Exited{status_of(status), WIFSIGNALED(status)};
}

}  // namespace

Wait Recorder::try_wait() const {
  int status = 0;
  const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  if (r == static_cast<pid_t>(pid_)) return reaped(pid_, status);
  if (r == 0) return Running{};
  // waitpid fails for a process that is not a child of this one or was already reaped. Its exit
  // status cannot be had then, so only the pid's being alive decides between Running and Gone.
  if (core::platform::pid_alive(static_cast<std::int32_t>(pid_))) return Running{};
  return Gone{};
}

Wait Recorder::end(int signal, std::chrono::milliseconds grace) const {
  if (const auto status = core::platform::child::end(static_cast<pid_t>(pid_), signal, grace))
    return reaped(pid_, *status);
  return Gone{};
}

Wait Recorder::wait_for(std::chrono::milliseconds most) const {
  // The process's descriptor turns readable when it ends: no sleep outlasts it.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid_), 0));
  // Without a descriptor the state is checked before sleeping, so a recorder that has already
  // ended does not cost the full wait.
  if (fd < 0) {
    if (Wait now = try_wait(); !std::holds_alternative<Running>(now)) return now;
    std::this_thread::sleep_for(most);
  } else {
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(most.count()));
    ::close(fd);
  }
  // The poll's result is not needed, as the state is asked anew. A signal can cut the poll short,
  // so Running may come back before `most` has passed.
  return try_wait();
}

std::optional<StartLock> StartLock::take(const fs::path& app_data, std::chrono::milliseconds patience,
                                         const StopCheck& stop, std::string_view file) {
  const fs::path run = app_data / "run";
  std::error_code ec;
  fs::create_directories(run, ec);
  if (ec) return std::nullopt;
  // The lock belongs to the open descriptor and not to the file's existence: the kernel drops it
  // when the holder dies, and a leftover file blocks nobody. O_CLOEXEC keeps started programs from
  // holding it on.
  const int fd = ::open((run / file).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Tried before the clock is looked at, so even zero patience makes one attempt. None stands
    // alike for a lock held elsewhere, a stop and a folder or file that could not be opened.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return StartLock(fd);
    if (std::chrono::steady_clock::now() >= until || (stop && stop())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  return std::nullopt;
}

StartLock::~StartLock() {
  // A negative descriptor marks an object that holds no lock.
  if (fd_ < 0) return;
  core::platform::unlock(fd_);
  ::close(fd_);
}

// Only the first argument with a leading underscore counts: {"_try", "x"} gives "_try" and
// {"_hear-tone"} gives "other". The view returned is of a literal, not of `args`, so it outlives
// them.
std::string_view started_command(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!a.starts_with('_')) continue;
    for (std::string_view known : {"_after", "_owed", "_summary", "_transcripts", "_try"})
      if (a == known) return known;
    return "other";
  }
  return "other";
}

void warn_not_started(const std::vector<std::string>& args, const Error& err) {
  core::log::Cause cause = core::log::Cause::io(err);
  cause.within("spawn");
  // The arguments enter the log as this one code word, ahead of the error's own fields.
  core::log::Fields fields{{"cmd", core::log::Value::code(started_command(args))}};
  for (auto& f : cause.fields()) fields.push_back(std::move(f));
  core::log::machine::warn("spawn", "not_started", fields);
}

}  // namespace quorvel::spawn
