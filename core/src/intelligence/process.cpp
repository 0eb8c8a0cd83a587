/*
 * Runs agent tools as child processes: it builds their environment, starts them in process groups
 * of their own, keeps the tail of their output and ends whatever they leave behind. Data flows
 * from a pipe through a detached reader thread into a shared, locked state that the Watched
 * methods read. Control flows from spawn, which lists the pid in a process-wide registry, to
 * wait_agent, which polls until an outcome and takes the pid off again through end_tool. Once
 * stop_all has set the registry's flag, spawn refuses to start anything.
 */
#include "intelligence/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <thread>

#include "intelligence/agents/search.hpp"
#include "platform.hpp"
#include "platform/child.hpp"

extern char** environ;

namespace core::intelligence::process {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto poll_step = std::chrono::milliseconds(20);

// Runs on a detached thread, so it shares ownership of the state and may outlive the Watched that
// started it. It owns the descriptor and closes it at the end.
void reader(std::shared_ptr<WatchedState> state, int fd, std::size_t cap) {
  std::array<char, 16384> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero means that no process holds the write end any more; errors other than EINTR end the
    // reading too.
    if (n <= 0) break;
    std::lock_guard lock(state->mutex);
    state->tail.append(buf.data(), static_cast<std::size_t>(n));
    // Drops the oldest bytes: with a cap of 10, a tail of 8 and 5 new bytes, the first 3 go. The
    // total still grows by 5.
    if (state->tail.size() > cap) state->tail.erase(0, state->tail.size() - cap);
    state->total += static_cast<std::uint64_t>(n);
    state->last_output = SteadyClock::now();
  }
  ::close(fd);
  {
    // Set under the lock, so that collected cannot test the flag and then miss the wake-up.
    std::lock_guard lock(state->mutex);
    state->done = true;
  }
  state->done_cv.notify_all();
}

// The children spawned here and not yet reaped, for `stop_all`; once it is
// called nothing more is spawned.
struct Live {
  std::mutex mutex;
  std::vector<pid_t> pids;
  bool stopping = false;
};
Live& live() {
  static Live* l = new Live;  // used by threads that may outlive exit's destructors
  return *l;
}
void forget(pid_t pid) {
  std::lock_guard lock(live().mutex);
  std::erase(live().pids, pid);
}

// Whatever a tool left behind outside its group: this process adopts it (it
// is the subreaper while a child of its runs is alive) and ends it, and what
// that leaves in turn, until none is left or a short while has passed. Only
// what started after the tool is its: a child of another kind this process
// made itself is spared.
void end_leftovers(pid_t group, std::optional<std::uint64_t> since) {
  namespace child = platform::child;
  const auto until = SteadyClock::now() + std::chrono::seconds(2);
  for (;;) {
    // Signal 0 delivers nothing; it only tells whether the group still has a member.
    bool left = ::kill(-group, 0) == 0;
    for (pid_t kid : child::adopted()) {
      const auto started = platform::process_start(kid);
      // With a tool start of 500, a child started at 480 is spared and one at 500 or later is
      // killed. If either start time is unknown the child is spared as well.
      if (!since || !started || *started < *since) continue;
      left = true;
      ::kill(kid, SIGKILL);
      // Reaps without blocking; a child still dying is left to the next pass, which follows
      // because left is now true.
      int status = 0;
      (void)::waitpid(kid, &status, WNOHANG);
    }
    if (!left || SteadyClock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Whether the child has ended, leaving it waitable; an error other than "no such child".
std::expected<bool, io::Error> has_exited(pid_t pid) {
  // Zeroed so that si_pid stays 0 when waitid succeeds but no child has ended.
  siginfo_t info{};
  // WNOWAIT keeps the child a zombie, so its pid and group id stay reserved until end_tool reaps
  // it.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) return false;
    // Counts as ended so that polling stops; wait_agent then finds no status and reports ECHILD.
    if (errno == ECHILD) return true;
    return std::unexpected(io::Error::last_os("waitid"));
  }
  return info.si_pid != 0;
}

// Ends a tool, exited or not, with its whole group, then what it left behind
// outside its group: its wait status, or nothing when it could not be waited for.
std::optional<int> end_tool(pid_t pid) {
  // Read before the child is reaped, because its start time can't be looked up afterwards.
  const auto since = platform::process_start(pid);
  const auto status = platform::child::end_group(pid, SIGKILL, std::chrono::milliseconds(0));
  // A reaped pid may be given to another process, so it must not stay where stop_all would signal
  // it.
  forget(pid);
  end_leftovers(pid, since);
  return status;
}

}  // namespace

// Replaces the first entry of that name or appends one, so names added through here stay unique.
void Command::set(std::string_view name, std::string value) {
  for (auto& [n, v] : env)
    if (n == name) {
      v = std::move(value);
      return;
    }
  env.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> Command::get(std::string_view name) const {
  for (const auto& [n, v] : env)
    if (n == name) return v;
  return std::nullopt;
}

std::vector<std::string> Command::environment() const {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [n, v] : env) out.push_back(n + "=" + v);
  return out;
}

// True for a QUORVEL_ variable outside the kept list; a name without that prefix, such as HOME,
// always passes.
bool held_back(std::string_view name) {
  if (!name.starts_with("QUORVEL_")) return false;
  // The person's own settings of the program stay; tests, replays and overrides do not.
  static constexpr std::array<std::string_view, 5> kept{"QUORVEL_APP_DATA", "QUORVEL_PROMPTS_DIR",
                                                        "QUORVEL_DEVICE_NAME", "QUORVEL_TRASH_DIR",
                                                        "QUORVEL_CLOUD_WAIT_S"};
  return std::find(kept.begin(), kept.end(), name) == kept.end();
}

Command agent_command(const std::filesystem::path& program) {
  Command c;
  c.program = program;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c". Entries
    // without a name are skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    if (held_back(name) || name == "PATH") continue;
    c.env.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
  }
  c.set("PATH", agents::agent_path());
  return c;
}

// Hands the descriptor over to the reader thread; the caller must not close it.
Watched Watched::watch_tail(int fd, std::size_t cap) {
  Watched w;
  w.state_ = std::make_shared<WatchedState>();
  std::thread(reader, w.state_, fd, cap).detach();
  return w;
}

// Gives the tail and the new total once more than the given total has arrived and output has
// paused. With 150 bytes read, a caller passing 100 gets the tail and 150; passing 150 next time
// gets nothing until more is printed.
std::optional<std::pair<std::string, std::uint64_t>> Watched::seen(std::uint64_t total,
                                                                   std::chrono::milliseconds quiet) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->last_output || state_->total <= total || SteadyClock::now() - *state_->last_output < quiet)
    return std::nullopt;
  return std::pair{state_->tail, state_->total};
}

// The wait is bounded because a surviving process may hold the pipe open. The tail is moved out,
// so a second call returns only what came in since.
std::string Watched::collected() {
  std::unique_lock lock(state_->mutex);
  state_->done_cv.wait_for(lock, std::chrono::seconds(2), [&] { return state_->done; });
  return std::exchange(state_->tail, std::string());
}

std::uint64_t Watched::total() const {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

// A cap of 0 sends that stream to the null device and leaves its Watched unset; the same happens
// to input without a descriptor.
std::expected<Spawned, io::Error> spawn(const Command& command, std::optional<int> stdin_fd, std::size_t out_cap_,
                                        std::size_t err_cap_) {
  namespace child = platform::child;
  // A value of -1 marks an end that isn't open, which lets close_all run at any point.
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int f : {out[0], out[1], err[0], err[1]})
      if (f >= 0) ::close(f);
  };
  // Close-on-exec keeps these ends out of other children, which would otherwise hold the pipe open
  // and delay its end of file.
  if ((out_cap_ > 0 && ::pipe2(out, O_CLOEXEC) != 0) || (err_cap_ > 0 && ::pipe2(err, O_CLOEXEC) != 0)) {
    // Taken before close_all, since closing may overwrite errno.
    auto e = io::Error::last_os("pipe");
    close_all();
    return std::unexpected(e);
  }
  child::Spawn s{.program = command.program,
                 .args = command.args,
                 .in = stdin_fd ? child::Stream(child::Fd{*stdin_fd}) : child::DevNull{},
                 .out = out_cap_ > 0 ? child::Stream(child::Fd{out[1]}) : child::DevNull{},
                 .err = err_cap_ > 0 ? child::Stream(child::Fd{err[1]}) : child::DevNull{},
                 .group = child::Group::own,
                 .env = command.environment(),
                 .dir = command.dir,
                 .attributes = {},
                 .die_with_parent = true};
  // Held before the start, so orphans of a tool that exits at once are already adopted here.
  Adopting adopting;
  // Locked from the check of the flag until the pid is listed: stop_all either finds the pid or
  // prevents the start.
  std::unique_lock registered(live().mutex);
  if (live().stopping) {
    close_all();
    return std::unexpected(io::Error::make(io::Kind::interrupted, "stopping"));
  }
  auto started = [&]() -> std::expected<child::Started, io::Error> {
    if (command.confine) return child::start(s, *command.confine);
    auto pid = child::start(s);
    if (!pid) return std::unexpected(pid.error());
    return child::Started{*pid, std::nullopt};
  }();
  if (started) live().pids.push_back(started->pid);
  registered.unlock();
  // The parent must give up its write ends, or the readers would never see end of file.
  if (out[1] >= 0) ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  out[1] = err[1] = -1;
  if (!started) {
    close_all();
    return std::unexpected(started.error());
  }
  Spawned sp;
  sp.pid = started->pid;
  sp.not_confined = started->not_confined;
  sp.adopting = std::make_shared<Adopting>(std::move(adopting));
  if (out[0] >= 0) sp.out = Watched::watch_tail(out[0], out_cap_);
  if (err[0] >= 0) sp.err = Watched::watch_tail(err[0], err_cap_);
  return sp;
}

void stop_child(pid_t pid) { (void)end_tool(pid); }

// Lists a child that spawn did not start. If stopping has begun it is killed at once, and reaping
// it remains the caller's task.
void track(pid_t pid) {
  std::lock_guard lock(live().mutex);
  if (live().stopping) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  live().pids.push_back(pid);
}

// Only signals and does not reap. The negative pid reaches the group, the second kill the process
// itself should it lead no group.
void stop_all() {
  std::lock_guard lock(live().mutex);
  live().stopping = true;
  for (pid_t pid : live().pids) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

namespace {
std::mutex adopting_mutex;
int adopting_count = 0;
}  // namespace

// Counts holders across threads: going from 0 to 1 makes the process a subreaper, and only the
// drop back to 0 ends that.
Adopting::Adopting() : held_(true) {
  std::lock_guard lock(adopting_mutex);
  if (adopting_count++ == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

Adopting::~Adopting() {
  if (!held_) return;
  std::lock_guard lock(adopting_mutex);
  if (--adopting_count == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Returns standard output only after a normal exit with status 0; a failed start, a timeout or
// death by a signal gives nothing.
std::optional<std::string> output(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) {
  Command c = agent_command(program);
  c.args = args;
  auto sp = spawn(c, std::nullopt, out_cap, 0);
  if (!sp) return std::nullopt;
  auto ended = wait_agent(sp->pid, SteadyClock::now() + limit, never);
  const auto* exited = std::get_if<Exited>(&ended);
  if (!exited || !WIFEXITED(exited->wait_status) || WEXITSTATUS(exited->wait_status) != 0) return std::nullopt;
  // The tail is all of it up to the cap; a version or a PATH never comes near.
  return sp->out->collected();
}

std::string RunMark::entry() const { return std::string(variable) + "=" + value; }

// Scans all processes repeatedly and kills those tied to the run by group, folder or environment.
// True means that a whole pass found none.
bool end_left_run(const RunMark& mark, std::chrono::milliseconds limit) {
  const std::string entry = mark.entry();
  const pid_t self = ::getpid();
  const auto until = SteadyClock::now() + limit;
  std::optional<std::filesystem::path> folder;
  if (mark.folder && mark.folder->is_absolute()) {
    std::error_code ec;
    // Resolves symbolic links even if the last parts of the path don't exist; on an error the path
    // is only tidied as text.
    folder = std::filesystem::weakly_canonical(*mark.folder, ec);
    if (ec) folder = mark.folder->lexically_normal();
  }
  for (;;) {
    bool left = false;
    for (const std::int32_t pid : platform::process_ids()) {
      if (pid == self) continue;
      const auto stat = platform::process_stat(pid);
      if (!stat || stat->ended()) continue;
      // Group ids get reused, so a group match counts only for a process started no earlier than
      // the run's tool.
      const bool since_tool = mark.since && stat->started && *stat->started >= *mark.since;
      const bool in_group = mark.group && stat->group == *mark.group && since_tool;
      // Whatever left the group and the environment may still work in the run folder.
      const bool in_folder = folder && (since_tool || !mark.since) && platform::holds_under(pid, *folder);
      // An empty mark value never matches by environment, as it would identify no particular run.
      if (!in_group && !in_folder && (mark.value.empty() || !platform::environment_holds(pid, entry))) continue;
      left = true;
      ::kill(pid, SIGKILL);
    }
    if (!left) return true;
    // Tested after the scan, so even a limit of zero makes one full pass.
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The order decides ties: a child that has already exited is reported as Exited even if the
// deadline has passed or a stop was asked for. Stop comes before the deadline, and early finish
// last.
Ended wait_agent(pid_t pid, Deadline deadline, const StopCheck& stop, const std::function<bool()>& early_finish) {
  for (;;) {
    auto exited = has_exited(pid);
    if (!exited) return exited.error();
    if (*exited) {
      // Still waitable, so its group's id is not yet free for another.
      const auto status = end_tool(pid);
      if (!status) return io::Error::os(ECHILD, "waitpid");
      return Exited{*status};
    }
    if (stop && stop()) {
      stop_child(pid);
      return Interrupted{};
    }
    if (SteadyClock::now() >= deadline) {
      stop_child(pid);
      return TimedOut{};
    }
    if (early_finish && early_finish()) {
      stop_child(pid);
      return Finished{};
    }
    std::this_thread::sleep_for(poll_step);
  }
}

}  // namespace core::intelligence::process
