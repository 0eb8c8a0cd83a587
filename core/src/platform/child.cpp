#include "platform/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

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
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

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

bool Finished::exited_zero() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::expected<Finished, Failure> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const Limits& limits) {
  const auto deadline = Clock::now() + limits.deadline;
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return std::unexpected(Failure::not_started);

  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return std::unexpected(Failure::not_started);
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out.fd[1], 1);
  posix_spawn_file_actions_adddup2(actions.get(), err.fd[1], 2);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(attributes.get(), 0);

  const std::string path = program.string();
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), environ) != 0)
    return std::unexpected(Failure::not_started);
  out.close_end(1);
  err.close_end(1);

  // Both streams are drained until they close, so the child never blocks on a full pipe.
  Finished done;
  std::array<pollfd, 2> fds{pollfd{out.fd[0], POLLIN, 0}, pollfd{err.fd[0], POLLIN, 0}};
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
    for (std::size_t i = 0; i < fds.size(); ++i) {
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

}  // namespace core::platform::child
