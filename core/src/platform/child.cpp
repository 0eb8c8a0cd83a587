#include "platform/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "io/file.hpp"
#include "platform.hpp"

extern char** environ;

namespace core::platform::child {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

class SpawnActions {
 public:
  SpawnActions() { rc_ = posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() {
    if (rc_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  int rc() const { return rc_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int rc_ = 0;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { rc_ = posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() {
    if (rc_ == 0) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  int rc() const { return rc_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  int rc_ = 0;
};

// The file action that gives the child `stream` as its descriptor `target`; 0 or the error.
int set_stream(posix_spawn_file_actions_t* actions, int target, const Stream& stream) {
  if (std::holds_alternative<Inherit>(stream)) return 0;
  if (std::holds_alternative<DevNull>(stream))
    return posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  if (const auto* fd = std::get_if<Fd>(&stream)) return posix_spawn_file_actions_adddup2(actions, fd->fd, target);
  const auto& file = std::get<AppendTo>(stream);
  return posix_spawn_file_actions_addopen(actions, target, file.path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
}

void keep(std::string& into, bool& cut, const char* data, std::size_t n, std::size_t cap) {
  const std::size_t room = into.size() < cap ? cap - into.size() : 0;
  if (n > room) cut = true;
  into.append(data, std::min(n, room));
}

// The children this process started, each with its start time, so that a
// process id freed and given to an adopted orphan is not taken for one.
// Held across each start and each look for adopted children, so that a child
// just made is never taken for an adopted one.
struct Ours {
  std::mutex mutex;
  std::map<pid_t, std::optional<std::uint64_t>> pids;
};
Ours& started() {
  static Ours* s = new Ours;  // used by threads that may outlive exit's destructors
  return *s;
}

// Under the lock.
void note_started(pid_t pid) { started().pids[pid] = platform::process_start(pid); }

// Under the lock.
bool started_here(pid_t pid) {
  auto it = started().pids.find(pid);
  if (it == started().pids.end()) return false;
  if (platform::process_start(pid) == it->second) return true;
  // Gone, or its number taken by another.
  started().pids.erase(it);
  return false;
}

std::optional<pid_t> parent_of(pid_t pid) {
  auto stat = platform::process_stat(pid);
  if (!stat) return std::nullopt;
  return stat->parent;
}

// What a child tells its parent before its exec: why it could not be started
// (its errno), or the step at which it could not be confined.
struct Report {
  int err = 0;
  int step = -1;
};

// The steps of a confinement, by the names a report gives them.
enum Step : int { unshare_step, setgroups_step, uid_map_step, gid_map_step, private_step, bind_step, remount_step };
constexpr std::string_view confine_steps[] = {"unshare", "setgroups", "uid_map", "gid_map",
                                              "private", "bind",      "remount"};

// All a confined child needs, made before the fork.
struct Confinement {
  std::string read_only, writable;
  std::string uid_map, gid_map;  // the caller's own ids, each mapped to itself
  // The tree's flags that a remount in a namespace of its user's own must keep, or be refused.
  unsigned long kept = 0;
  // The caller's folder, entered again inside when the child is given none: as
  // it was entered before, it would still be the tree as the caller sees it.
  std::string folder;
};

// How a child was made: by a plain fork, or as the first process of a PID
// namespace of its own (in a user namespace of its own where this process may
// not make one without). That first process ends with its parent, and the
// kernel ends every other process of the namespace with it.
enum class Made { forked, own_pids, own_pids_and_user };

// clone3's arguments as far as a fork needs them.
struct CloneArgs {
  std::uint64_t flags = 0, pidfd = 0, child_tid = 0, parent_tid = 0, exit_signal = 0, stack = 0, stack_size = 0,
                tls = 0;
};

// A fork, into a PID namespace of its own when `made` asks for one: the
// child's id in the caller's namespace, 0 in the child, -1 with errno set.
pid_t fork_as(Made made) {
  if (made == Made::forked) return ::fork();
  CloneArgs args;
  args.flags = CLONE_NEWPID | (made == Made::own_pids_and_user ? CLONE_NEWUSER : 0);
  args.exit_signal = SIGCHLD;
  return static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
}

// Whether the parent, which reads the report until the exec, has gone: a
// parent outside the child's PID namespace has no id in it to ask after.
bool parent_gone(int report) {
  pollfd p{report, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

// The program's path, arguments and environment as execve takes them.
class Exec {
 public:
  explicit Exec(const Spawn& spawn) : path_(spawn.program.string()) {
    words_.push_back(path_);
    words_.insert(words_.end(), spawn.args.begin(), spawn.args.end());
    for (auto& w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
    if (spawn.env) {
      env_words_ = *spawn.env;
      for (auto& w : env_words_) envp_.push_back(w.data());
      envp_.push_back(nullptr);
    }
  }
  Exec(const Exec&) = delete;
  Exec& operator=(const Exec&) = delete;
  const char* path() const { return path_.c_str(); }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.empty() ? environ : envp_.data(); }

 private:
  std::string path_;
  std::vector<std::string> words_, env_words_;
  std::vector<char*> argv_, envp_;
};

// The whole of `text` written to the file at `path`; false with errno set. System calls only.
bool put(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = n < 0 ? errno : EIO;
  ::close(fd);
  if (n == static_cast<ssize_t>(text.size())) return true;
  errno = err;
  return false;
}

// Between fork and exec, system calls only: -1 once the child is confined,
// or the step that failed with errno set.
int confine(const Confinement& c, Made made) {
  if (made == Made::own_pids_and_user) {
    if (!put("/proc/self/setgroups", "deny")) return setgroups_step;
    if (!put("/proc/self/uid_map", c.uid_map)) return uid_map_step;
    if (!put("/proc/self/gid_map", c.gid_map)) return gid_map_step;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    // Without the right to, in a user namespace of its own, where it keeps its ids.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return unshare_step;
    if (!put("/proc/self/setgroups", "deny")) return setgroups_step;
    if (!put("/proc/self/uid_map", c.uid_map)) return uid_map_step;
    if (!put("/proc/self/gid_map", c.gid_map)) return gid_map_step;
  }
  // Nothing done here reaches the caller's namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return private_step;
  if (::mount(c.read_only.c_str(), c.read_only.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return bind_step;
  if (::mount(c.writable.c_str(), c.writable.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return bind_step;
  if (::mount("none", c.read_only.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | c.kept, nullptr) != 0)
    return remount_step;
  return -1;
}

// The child's side of a start by hand, between fork and exec: system calls only.
[[noreturn]] void become(const Spawn& spawn, pid_t parent, int report, const Exec& exec,
                         const Confinement* confinement, Made made) {
  auto tell = [&](Report r) {
    (void)!::write(report, &r, sizeof r);
    ::_exit(127);
  };
  auto fail = [&](int err) { tell(Report{err, -1}); };
  if (spawn.group == Group::own && ::setpgid(0, 0) != 0) fail(errno);
  if (spawn.group == Group::session && ::setsid() < 0) fail(errno);
  if (confinement)
    if (const int step = confine(*confinement, made); step >= 0) tell(Report{errno, step});
  if (spawn.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent may have ended before the signal was asked for.
    if (made == Made::forked ? ::getppid() != parent : parent_gone(report)) ::_exit(127);
  }
  const Stream* streams[] = {&spawn.in, &spawn.out, &spawn.err};
  for (int target = 0; target < 3; ++target) {
    const Stream& s = *streams[target];
    int fd = -1;
    if (std::holds_alternative<Inherit>(s)) continue;
    if (std::holds_alternative<DevNull>(s)) {
      fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    } else if (const auto* given = std::get_if<Fd>(&s)) {
      if (given->fd == target) {
        if (::fcntl(target, F_SETFD, 0) != 0) fail(errno);
        continue;
      }
      if (::dup2(given->fd, target) < 0) fail(errno);
      continue;
    } else {
      fd = ::open(std::get<AppendTo>(s).path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    if (fd < 0) fail(errno);
    if (fd != target) {
      if (::dup2(fd, target) < 0) fail(errno);
      ::close(fd);
    }
  }
  // Whatever else the caller holds open stays with the caller; the report pipe closes at exec.
  if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  if (spawn.dir && ::chdir(spawn.dir->c_str()) != 0) fail(errno);
  if (!spawn.dir && confinement && !confinement->folder.empty() && ::chdir(confinement->folder.c_str()) != 0)
    fail(errno);
  ::execve(exec.path(), exec.argv(), exec.envp());
  fail(errno);
  ::_exit(127);
}

// posix_spawn can neither ask for a parent-death signal nor confine: this start
// forks by hand. A child that could not be confined ends before its exec, and
// the program is started again without.
std::expected<Started, io::Error> start_by_hand(const Spawn& spawn, const Exec& exec,
                                                const Confinement* confinement) {
  if (spawn.attributes) return std::unexpected(io::Error::make(io::Kind::invalid_input, "spawn attributes"));
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(io::Error::last_os("pipe"));
  const pid_t parent = ::getpid();
  // A confined child gets a PID namespace of its own where the system allows one.
  Made made = confinement ? Made::own_pids : Made::forked;
  pid_t pid = fork_as(made);
  if (pid < 0 && made == Made::own_pids) pid = fork_as(made = Made::own_pids_and_user);
  if (pid < 0 && made != Made::forked) pid = fork_as(made = Made::forked);
  if (pid < 0) {
    const auto e = io::Error::last_os("fork");
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(e);
  }
  if (pid == 0) {
    ::close(report[0]);
    become(spawn, parent, report[1], exec, confinement, made);
  }
  ::close(report[1]);
  Report told;
  ssize_t n;
  while ((n = ::read(report[0], &told, sizeof told)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n <= 0) return Started{pid, std::nullopt};
  reap(pid);
  if (told.step >= 0 && told.step < static_cast<int>(std::size(confine_steps))) {
    auto again = start_by_hand(spawn, exec, nullptr);
    if (again) again->not_confined = NotConfined{confine_steps[told.step], told.err};
    return again;
  }
  return std::unexpected(io::Error::os(told.err, "exec " + std::string(exec.path())));
}

// The mount flags that statvfs reports and a read-only remount must keep.
unsigned long kept_flags(unsigned long f) {
  unsigned long out = 0;
  if (f & ST_NOSUID) out |= MS_NOSUID;
  if (f & ST_NODEV) out |= MS_NODEV;
  if (f & ST_NOEXEC) out |= MS_NOEXEC;
  if (f & ST_NOATIME) out |= MS_NOATIME;
  if (f & ST_NODIRATIME) out |= MS_NODIRATIME;
  if (f & ST_RELATIME) out |= MS_RELATIME;
  return out;
}

}  // namespace

std::vector<pid_t> adopted() {
  std::vector<pid_t> out, ours;
  const pid_t self = ::getpid();
  std::lock_guard lock(started().mutex);
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (parent_of(pid) != self) continue;
    ours.push_back(pid);
    if (!started_here(pid)) out.push_back(pid);
  }
  // Those reaped since are forgotten.
  if (!ec) std::erase_if(started().pids, [&](const auto& e) { return std::find(ours.begin(), ours.end(), e.first) == ours.end(); });
  return out;
}

std::expected<pid_t, io::Error> start(const Spawn& spawn) {
  SpawnActions actions;
  if (actions.rc() != 0) return std::unexpected(io::Error::os(actions.rc(), "posix_spawn_file_actions_init"));
  const Stream* streams[] = {&spawn.in, &spawn.out, &spawn.err};
  for (int target = 0; target < 3; ++target)
    if (const int r = set_stream(actions.get(), target, *streams[target]); r != 0)
      return std::unexpected(io::Error::os(r, "posix_spawn_file_actions"));
  // After the streams are in place: whatever else the caller holds open stays with the caller.
  if (const int r = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); r != 0)
    return std::unexpected(io::Error::os(r, "posix_spawn_file_actions_addclosefrom_np"));
  if (spawn.dir)
    if (const int r = posix_spawn_file_actions_addchdir_np(actions.get(), spawn.dir->c_str()); r != 0)
      return std::unexpected(io::Error::os(r, "posix_spawn_file_actions_addchdir_np"));

  SpawnAttributes attributes;
  if (attributes.rc() != 0) return std::unexpected(io::Error::os(attributes.rc(), "posix_spawnattr_init"));
  if (spawn.group == Group::own) {
    if (const int r = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP); r != 0)
      return std::unexpected(io::Error::os(r, "posix_spawnattr_setflags"));
    if (const int r = posix_spawnattr_setpgroup(attributes.get(), 0); r != 0)
      return std::unexpected(io::Error::os(r, "posix_spawnattr_setpgroup"));
  } else if (spawn.group == Group::session) {
    if (const int r = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID); r != 0)
      return std::unexpected(io::Error::os(r, "posix_spawnattr_setflags"));
  }
  if (spawn.attributes)
    if (auto done = spawn.attributes(attributes.get()); !done) return std::unexpected(done.error());

  const Exec exec(spawn);
  std::lock_guard lock(started().mutex);
  if (spawn.die_with_parent) {
    auto bound = start_by_hand(spawn, exec, nullptr);
    if (!bound) return std::unexpected(bound.error());
    note_started(bound->pid);
    return bound->pid;
  }
  pid_t pid = -1;
  if (const int r = posix_spawn(&pid, exec.path(), actions.get(), attributes.get(), exec.argv(), exec.envp()); r != 0)
    return std::unexpected(io::Error::os(r, "posix_spawn"));
  note_started(pid);
  return pid;
}

std::expected<Started, io::Error> start(const Spawn& spawn, const Confine& confine) {
  Confinement c{.read_only = confine.read_only.string(),
                .writable = confine.writable.string(),
                .uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1",
                .gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1",
                .kept = 0,
                .folder = {}};
  std::optional<NotConfined> not_confined;
  if (struct statvfs tree{}; ::statvfs(c.read_only.c_str(), &tree) == 0)
    c.kept = kept_flags(tree.f_flag);
  else
    not_confined = NotConfined{"statvfs", errno};
  if (!spawn.dir) {
    std::error_code ec;
    c.folder = std::filesystem::current_path(ec).string();
  }
  const Exec exec(spawn);
  std::lock_guard lock(started().mutex);
  auto made = start_by_hand(spawn, exec, not_confined ? nullptr : &c);
  if (!made) return made;
  note_started(made->pid);
  if (not_confined) made->not_confined = not_confined;
  return made;
}

bool Finished::exited_zero() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

namespace {

std::expected<Finished, Failure> run_with(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          std::optional<std::string_view> input, const Limits& limits) {
  const auto deadline = Clock::now() + limits.deadline;
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return std::unexpected(Failure::not_started);
  // Standard input is a socket, so that writing to a child that has gone fails instead of raising SIGPIPE.
  Pipe in;
  if (input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in.fd) != 0)
    return std::unexpected(Failure::not_started);

  const auto started = start({.program = program,
                              .args = args,
                              .in = input ? Stream{Fd{in.fd[1]}} : Stream{DevNull{}},
                              .out = Fd{out.fd[1]},
                              .err = Fd{err.fd[1]},
                              .group = Group::own,
                              .attributes = {}});
  if (!started) return std::unexpected(Failure::not_started);
  const pid_t pid = *started;
  out.close_end(1);
  err.close_end(1);
  if (input) in.close_end(1);
  std::size_t fed = 0;
  if (input && input->empty()) in.close_end(0);

  // Both streams are drained while the child runs, so that it never blocks on
  // a full pipe, and after it has exited only for what is already written: a
  // process it left behind holding a pipe open does not hold up the answer.
  Finished done;
  std::array<pollfd, 3> fds{pollfd{out.fd[0], POLLIN, 0}, pollfd{err.fd[0], POLLIN, 0},
                            pollfd{input && !input->empty() ? in.fd[0] : -1, POLLOUT, 0}};
  std::array<char, 4096> buf{};
  bool exited = false;
  int status = 0;
  for (;;) {
    if (!exited) {
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        exited = true;
        if (fds[2].fd >= 0) {
          in.close_end(0);
          fds[2].fd = -1;
        }
      } else if (got < 0 && errno != EINTR) {
        ::kill(-pid, SIGKILL);
        return std::unexpected(Failure::not_started);
      }
    }
    if (exited && fds[0].fd < 0 && fds[1].fd < 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (!exited && left <= 0) {
      ::kill(-pid, SIGKILL);
      reap(pid);
      return std::unexpected(Failure::timed_out);
    }
    if (exited && left <= 0) break;
    const long long step = fds[0].fd < 0 && fds[1].fd < 0 ? 5 : 20;
    const int wait_ms = exited ? 0 : static_cast<int>(std::min<long long>(left, step));
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      if (exited) break;
      continue;
    }
    if (ready == 0) {
      if (exited) break;  // all that was written before the exit is read
      continue;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::send(fds[2].fd, input->data() + fed, input->size() - fed, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) fed += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || fed == input->size()) {
        in.close_end(0);
        fds[2].fd = -1;
      }
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        if (i == 0)
          keep(done.out, done.out_cut, buf.data(), static_cast<std::size_t>(n), limits.output_cap);
        else
          keep(done.err, done.err_cut, buf.data(), static_cast<std::size_t>(n), limits.output_cap);
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
      }
    }
  }
  done.wait_status = status;
  return done;
}

}  // namespace

std::expected<Finished, Failure> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const Limits& limits) {
  return run_with(program, args, std::nullopt, limits);
}

std::expected<Finished, Failure> run_fed(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         std::string_view input, const Limits& limits) {
  return run_with(program, args, input, limits);
}

std::optional<int> reap(pid_t pid) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got != pid) return std::nullopt;
  return status;
}

namespace {

// Whether a child of this process has ended, leaving it to be reaped; nothing
// when it is not one this process can wait for.
std::optional<bool> ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return std::nullopt;
  }
}

// Whether the child ended within `limit`, as `ended` tells it.
std::optional<bool> ended_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    const auto done = ended(pid);
    if (!done || *done || Clock::now() >= until) return done;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
}

// `end` and `end_group`. The child is reaped only at the end: until then its
// number, and so its group's, can name no other process.
std::optional<int> end_with(pid_t pid, int signal, std::chrono::milliseconds grace, bool group) {
  if (pid <= 0) return std::nullopt;
  const auto done = ended(pid);
  if (!done) return std::nullopt;
  // A group outlives its leader; a lone child that has ended is only reaped.
  if (!*done || group) {
    const auto send = [&](int sig) {
      if (group) ::kill(-pid, sig);
      // Also a leader that has left its group.
      if (!group || ::getpgid(pid) != pid) ::kill(pid, sig);
    };
    if (signal != SIGKILL) {
      send(signal);
      if (!ended_within(pid, grace)) return std::nullopt;
    }
    send(SIGKILL);
  }
  return reap(pid);
}

}  // namespace

std::optional<int> end(pid_t pid, int signal, std::chrono::milliseconds grace) {
  return end_with(pid, signal, grace, false);
}

std::optional<int> end_group(pid_t leader, int signal, std::chrono::milliseconds grace) {
  return end_with(leader, signal, grace, true);
}

std::optional<int> wait_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto done = ended_within(pid, limit);
  if (!done) return std::nullopt;
  if (*done) return reap(pid);
  end(pid, SIGKILL, std::chrono::milliseconds(0));
  return std::nullopt;
}

}  // namespace core::platform::child
