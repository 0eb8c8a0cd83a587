#include "platform/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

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

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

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

  const std::string path = spawn.program.string();
  std::vector<std::string> words;
  words.reserve(spawn.args.size() + 1);
  words.push_back(path);
  words.insert(words.end(), spawn.args.begin(), spawn.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_words;
  std::vector<char*> envp;
  if (spawn.env) {
    env_words = *spawn.env;
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  if (const int r = posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(),
                                spawn.env ? envp.data() : environ);
      r != 0)
    return std::unexpected(io::Error::os(r, "posix_spawn"));
  return pid;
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

  // Both streams are drained until they close, so the child never blocks on a full pipe.
  Finished done;
  std::array<pollfd, 3> fds{pollfd{out.fd[0], POLLIN, 0}, pollfd{err.fd[0], POLLIN, 0},
                            pollfd{input && !input->empty() ? in.fd[0] : -1, POLLOUT, 0}};
  std::array<char, 4096> buf{};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int ready = left > 0 ? ::poll(fds.data(), fds.size(), static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(-pid, SIGKILL);
      reap(pid);
      return std::unexpected(Failure::timed_out);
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

  // The pipes closed; the child may still be running (it closed them itself).
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      done.wait_status = status;
      return done;
    }
    if (got < 0 && errno != EINTR) return std::unexpected(Failure::not_started);
    if (Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      reap(pid);
      return std::unexpected(Failure::timed_out);
    }
    ::usleep(5000);
  }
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

}  // namespace core::platform::child
