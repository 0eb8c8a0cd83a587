/*
 * Runs a local model server under a small shell watchdog and hands it out once it answers.
 * Server::start takes a per-directory lock, clears what an earlier run left, launches the
 * watchdog, reads the server's pid from it and polls the health address. From then on a detached
 * thread watches for interrupts, while State::stop ends the processes, logs the exit and removes
 * the files. The two meet only in Shared, whose mutex decides which of them acts first. The lock
 * is held from before the cleanup until the server's state is gone.
 */
#include "intelligence/local/server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "contract/atomic.hpp"
#include "io/file.hpp"
#include "json/strict.hpp"
#include "log/machine.hpp"
#include "platform.hpp"
#include "platform/child.hpp"
#include "text/decimal.hpp"
#include "text/hex.hpp"
#include "text/lines.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::local::server {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::Cause;
using log::Value;
using Clock = std::chrono::steady_clock;

namespace {

fs::path run_dir(const fs::path& app_data) { return app_data / "run"; }

std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

void make_run_dir(const fs::path& app_data) {
  std::error_code ec;
  // The error is dropped here, as creating the key file in this directory fails later and is
  // reported there.
  fs::create_directories(run_dir(app_data), ec);
}

// Polls every 50 ms while `going` holds, up to `limit`; whether it still holds.
template <class Going>
bool wait_while(Going going, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (going()) {
    // The limit is looked at after the condition, so even a limit of zero asks once.
    if (Clock::now() >= until) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void signal_group(pid_t leader, int sig) {
  // A negative pid addresses a whole process group. The guard matters: 0 would reach our own
  // group, and -1 every process we may signal.
  if (leader > 1) ::kill(-leader, sig);
}
void signal_pid(pid_t pid, int sig) {
  // Zero and negative numbers would address groups instead of one process.
  if (pid > 1) ::kill(pid, sig);
}

// Binding to port 0 lets the kernel choose a free port. The socket closes on return, so another
// program may take the port before the server does; that is why start checks who is listening.
std::optional<std::uint16_t> free_port(io::Error& err) {
  io::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) {
    err = io::Error::last_os();
    return std::nullopt;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    err = io::Error::last_os();
    return std::nullopt;
  }
  return ntohs(addr.sin_port);
}

// 32 random bytes in hex, written to a fresh file only this user can read.
std::expected<std::string, io::Error> new_key(const fs::path& file) {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so it is called until the array
  // is full.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::Error::last_os("getrandom"));
    }
    got += static_cast<std::size_t>(n);
  }
  const std::string key = core::text::hex(bytes);
  ::unlink(file.c_str());
  // O_EXCL makes the open fail if something is at the path again after the unlink, so the key does
  // not go into an existing file with wider permissions.
  io::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(io::Error::last_os(file.string()));
  const std::string line = key + "\n";
  if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return std::unexpected(io::Error::last_os(file.string()));
  return key;
}

// Looks up the inode of the socket listening on this loopback port, which listens_on then seeks
// among a process's open files. Nothing is returned when no row matches.
std::optional<std::uint64_t> listening_inode(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, here, there, state, queues, timer, retr, uid, timeout, inode;
    fields >> slot >> here >> there >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // State 0A is LISTEN; connections that use the same local port have other states and are
    // passed over.
    if (here != local || state != "0A") continue;
    std::uint64_t n = 0;
    for (char c : inode) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// The last 64 KiB of the server's log: enough for its last lines, whatever it wrote before.
std::string log_end(const fs::path& path) {
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {};
  constexpr off_t keep = 65'536;
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  // A shorter file is read from its start; one of 100,000 bytes from offset 34,464.
  if (size < 0 || ::lseek(fd.get(), size > keep ? size - keep : 0, SEEK_SET) < 0) return {};
  auto text = io::read_rest(fd.get(), static_cast<std::size_t>(keep));
  // The cut can fall inside a UTF-8 character, so the text goes through utf8::replaced before use.
  return text ? core::text::utf8::replaced(*text) : std::string();
}

}  // namespace

// The shell is the server's parent: it starts the command, prints its pid as the one line start
// reads, and lets go of the pipe. Once a second it checks both processes, so a server whose owner
// has died is ended too. The closing `wait` makes the server's exit status the shell's own, 128
// plus the signal number if a signal ended it, which State::stop decodes.
const std::string_view watchdog_script =
    "owner=$1; log=$2; shift 2\n"
    "\"$@\" >\"$log\" 2>&1 </dev/null &\n"
    "s=$!\n"
    "echo \"$s\"\n"
    "exec >/dev/null\n"
    "while kill -0 \"$owner\" 2>/dev/null && kill -0 \"$s\" 2>/dev/null; do sleep 1; done\n"
    "kill \"$s\" 2>/dev/null\n"
    "wait \"$s\"\n";

fs::path lock_path(const fs::path& app_data) { return run_dir(app_data) / "local-model.lock"; }
fs::path record_path(const fs::path& app_data) { return run_dir(app_data) / "llama-server.json"; }
fs::path log_path(const fs::path& app_data) { return run_dir(app_data) / "llama-server.log"; }
fs::path key_path(const fs::path& app_data) { return run_dir(app_data) / "llama-server.key"; }

Held::Taken Held::try_take(const fs::path& app_data) {
  const auto path = lock_path(app_data);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return io::Error::os(ec.value(), path.parent_path().string());
  // The lock belongs to the open file, so it lasts as long as the descriptor kept in Held and goes
  // when the process dies. O_CLOEXEC keeps the launched programs from inheriting it and holding it
  // longer.
  io::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return io::Error::last_os(path.string());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // An interrupted call is reported as busy as well, so that the caller simply tries again.
    if (errno == EWOULDBLOCK || errno == EINTR) return Busy{};
    return io::Error::last_os(path.string());
  }
  return Held(std::move(fd));
}

std::string record_text(const Record& record) {
  json::Json j = json::Json::object();
  j["pid"] = record.pid;
  j["program"] = record.program;
  j["owner"] = record.owner;
  // A program path need not be valid UTF-8; with the replace handler it is still written instead
  // of throwing.
  return j.dump(2, ' ', false, json::Json::error_handler_t::replace);
}

// A file that is absent, too long, not JSON, or has a field missing or of the wrong type counts as
// no record.
std::optional<Record> read_record(const fs::path& app_data) {
  auto text = io::read_all(record_path(app_data), 65'536);
  if (!text) return std::nullopt;
  auto j = json::parse(*text);
  if (!j || !j->is_object()) return std::nullopt;
  auto u32 = [&](const char* key) -> std::optional<std::uint32_t> {
    const json::Json& o = *j;
    auto it = o.find(key);
    // Negative numbers and fractions are refused here, and the next test refuses what does not fit
    // 32 bits.
    if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
    const std::uint64_t v = *it;
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  auto program = j->find("program");
  auto pid = u32("pid"), owner = u32("owner");
  if (!pid || !owner || program == j->end() || !program->is_string()) return std::nullopt;
  return Record{*pid, program->get<std::string>(), *owner};
}

// The server listens on loopback only, with one slot, so the whole context serves a single
// request. The key is passed as a file path, which keeps the key itself out of the process list.
std::vector<std::string> args(const fs::path& model, std::uint16_t port, const fs::path& key_file) {
  return {"-m",          core::text::utf8::replaced(model.string()),
          "--host",      "127.0.0.1",
          "--port",      std::to_string(port),
          "-c",          "32768",
          "-np",         "1",
          "-fa",         "on",
          "-ctk",        "q8_0",
          "-ctv",        "q8_0",
          "--reasoning", "off",
          "--cache-ram", "0",
          "--ctx-checkpoints", "0",
          "-lm",         "mmap",
          "--lazy-mode", "on",
          "--temp",      "1.0",
          "--top-p",     "0.95",
          "--top-k",     "64",
          "--min-p",     "0",
          "--api-key-file", core::text::utf8::replaced(key_file.string())};
}

// Ends a server that an earlier run left behind. Call it with the lock held: the record belongs to
// the lock's holder, and without the lock this could end another run's live server.
void reap(const fs::path& app_data) {
  auto record = read_record(app_data);
  if (!record) return;
  const auto pid = static_cast<std::int32_t>(record->pid);
  // The program is checked along with the pid, since the number may by now belong to some other
  // process.
  if (platform::runs(pid, record->program)) {
    signal_pid(pid, SIGTERM);
    int sig = SIGTERM;
    // SIGTERM gets ten seconds, then SIGKILL follows; the log names the last signal sent.
    if (wait_while([&] { return platform::runs(pid, record->program); }, 10s)) {
      signal_pid(pid, SIGKILL);
      sig = SIGKILL;
    }
    log::machine::warn("local", "server_left_over", {{"pid", Value::count(pid)}, {"sig", Value::count(sig)}});
  }
  std::error_code ec;
  // The files go even when no process was found, so old ones do not mislead a later run.
  fs::remove(record_path(app_data), ec);
  fs::remove(key_path(app_data), ec);
}

// Joins the last three lines that are not blank, as the message for a server that died: a, b, c, d
// gives "b | c | d".
std::string log_tail(std::string_view log) {
  std::vector<std::string_view> kept;
  for (std::string_view line : core::text::lines(log))
    if (!core::text::is_blank(line)) kept.push_back(line);
  std::string out;
  const std::size_t from = kept.size() > 3 ? kept.size() - 3 : 0;
  for (std::size_t i = from; i < kept.size(); ++i) {
    if (i > from) out += " | ";
    out += kept[i];
  }
  return out;
}

// Tells whether this very process owns the listening socket, by matching the socket's inode from
// the TCP table with the links in the process's fd directory. If either cannot be read, the answer
// is no.
bool listens_on(pid_t pid, std::uint16_t port) {
  const auto inode = listening_inode(port);
  if (!inode || pid <= 0) return false;
  const std::string want = fmt::format("socket:[{}]", *inode);
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(d);
    if (!e) break;
    // A match is at most 29 characters, "socket:[" with 20 digits and "]", so a longer target may
    // be cut short without being mistaken for one. readlink adds no final zero, hence the explicit
    // length.
    char target[64];
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    found = n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == want;
  }
  ::closedir(d);
  return found;
}

// What the server and the interrupt thread share.
struct Shared {
  // Held by the interrupt thread while it tests and kills. Once stop has set `asked` under it,
  // that thread sends no more signals.
  std::mutex mutex;
  bool asked = false;
  // Atomic because stop reads it after releasing the mutex.
  std::atomic<bool> killed{false};
};

// Everything one running server owns. `shared` is a shared_ptr because the detached interrupt
// thread may outlive this object, and `held` keeps the lock for as long as the state exists.
struct Server::State {
  fs::path app_data;
  fs::path program;
  pid_t watchdog = -1;
  pid_t pid = 0;
  std::uint16_t port = 0;
  std::string key;
  std::unique_ptr<Held> held;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  bool stopped = false;
  std::optional<int> exit_status;  // the watchdog's, once seen

  // Whether the watchdog has exited, without reaping it.
  bool watchdog_exited() {
    if (exit_status) return true;
    // Zeroed because waitid with WNOHANG also returns 0 when the child is still running; si_pid
    // then stays 0 and the comparison below is false.
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped, so its pid cannot be given to another process while
    // stop still needs it.
    if (::waitid(P_PID, static_cast<id_t>(watchdog), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == watchdog;
  }
  // Reaps the watchdog; with `group`, kills it and its whole group first.
  void end_watchdog(bool group) {
    // Once the status is stored the watchdog has been reaped, and a second call must not signal or
    // wait for that pid again.
    if (exit_status || watchdog <= 0) return;
    namespace child = platform::child;
    exit_status = (group ? child::end_group : child::end)(watchdog, SIGKILL, 0ms).value_or(0);
  }
  // The server is the watchdog's child and not ours, so it cannot be waited for and is looked up
  // by pid and program.
  bool server_runs() const { return platform::runs(pid, program); }

  // Runs once; later calls return at once. It first settles whether the server ended by itself,
  // then signals what still runs, reaps the watchdog, logs the exit and removes the files. `grace`
  // is how long the server may take to end before SIGKILL.
  void stop(std::chrono::milliseconds grace) {
    if (stopped) return;
    stopped = true;
    {
      // Waits out an interrupt being handled at this moment, so `killed` is final from here on.
      std::lock_guard lock(shared->mutex);
      shared->asked = true;
    }
    // The server is gone but its watchdog, which looks once a second, may not have noticed. Two
    // seconds let it end by itself and pass on the server's exit status.
    if (!shared->killed && !watchdog_exited() && !server_runs())
      wait_while([&] { return !watchdog_exited(); }, 2s);
    const bool by_itself = watchdog_exited() && !shared->killed;
    int sent = 0;
    if (!by_itself) {
      if (shared->killed) {
        sent = SIGKILL;
      } else if (!watchdog_exited()) {
        // The signal goes to the whole group, which reaches the shell and the server together.
        signal_group(watchdog, SIGTERM);
        sent = SIGTERM;
      } else if (server_runs()) {
        // With the watchdog gone there is no shell to pass through, so a server that outlived it
        // is signalled directly.
        signal_pid(pid, SIGTERM);
        sent = SIGTERM;
      }
      const bool lingered = wait_while([&] { return server_runs(); }, grace);
      if (server_runs()) signal_pid(pid, SIGKILL);
      // The log names the stronger signal when the grace ran out.
      if (lingered) sent = SIGKILL;
    }
    // A watchdog still running goes with its group; one that has ended is only reaped.
    end_watchdog(!watchdog_exited());
    log::Fields fields{{"pid", Value::count(pid)}};
    if (by_itself) {
      // by_itself means the watchdog had ended, so the call above has stored its status.
      const int status = *exit_status;
      // A signal shows in one of two ways: the shell itself was killed, or it passed on 128 plus
      // the number. Status 137 is logged as sig 9, status 1 as child_exit 1.
      if (WIFSIGNALED(status))
        fields.emplace_back("sig", Value::count(WTERMSIG(status)));
      else if (WEXITSTATUS(status) > 128)
        fields.emplace_back("sig", Value::count(WEXITSTATUS(status) - 128));
      else
        fields.emplace_back("child_exit", Value::count(WEXITSTATUS(status)));
      fields.emplace_back("asked", Value::count(0));
      log::machine::error("local", "server_exit", fields);
    } else {
      if (sent) fields.emplace_back("sig", Value::count(sent));
      fields.emplace_back("asked", Value::count(1));
      log::machine::info("local", "server_exit", fields);
    }
    // The record is removed only if it names this server's pid.
    if (auto record = read_record(app_data); record && record->pid == static_cast<std::uint32_t>(pid)) {
      std::error_code ec;
      fs::remove(record_path(app_data), ec);
    }
    std::error_code ec;
    fs::remove(key_path(app_data), ec);
  }
};

namespace {

// Ends the whole group as soon as the interrupt test holds, so a request in progress does not have
// to finish first. It holds its own reference to `shared`, touches nothing else of the server, and
// returns within about 100 ms of a stop.
void stop_on_interrupt(std::shared_ptr<Shared> shared, InterruptTest interrupted, pid_t watchdog) {
  for (;;) {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(shared->mutex);
    if (shared->asked) return;
    if (interrupted()) {
      // Set under the lock that stop takes, so stop knows the watchdog was killed on purpose and
      // logs an exit that was asked for.
      shared->killed = true;
      signal_group(watchdog, SIGKILL);
      return;
    }
  }
}

// The first line the watchdog prints: the server's pid.
struct PidLine {
  std::optional<std::string> line;  // nothing when reading failed
  io::Error error = io::Error::os(0);
};
// Reads until a line feed, the end of the pipe or 8192 bytes. If the watchdog ends without
// printing, the line is empty and start reports that no pid came.
PidLine first_line(int fd) {
  std::string got;
  char buf[512];
  while (got.size() < 8192 && got.find('\n') == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {std::nullopt, io::Error::last_os("watchdog")};
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return {got.substr(0, got.find('\n')), io::Error::os(0)};
}

}  // namespace

Server::Server(std::unique_ptr<State> state) : s_(std::move(state)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    // The server held so far is stopped before the other takes its place, so the assignment can
    // block for the grace time.
    if (s_) s_->stop(Timing{}.stop_grace);
    s_ = std::move(other.s_);
  }
  return *this;
}
Server::~Server() {
  // A moved-from Server has no state and nothing to stop.
  if (s_) s_->stop(Timing{}.stop_grace);
}
void Server::stop() {
  if (s_) s_->stop(Timing{}.stop_grace);
}
// This and the accessors below need a Server that has not been moved from, as they use the state
// unchecked.
std::uint16_t Server::port() const { return s_->port; }
std::string Server::base() const { return fmt::format("http://127.0.0.1:{}", s_->port); }
const std::string& Server::key() const { return s_->key; }
pid_t Server::pid() const { return s_->pid; }
pid_t Server::watchdog() const { return s_->watchdog; }

// Takes the lock, reaps leftovers, then makes up to three attempts, each with a new port, key and
// watchdog. Only a server that died or a port answered by another program leads to a new attempt;
// other failures return at once. On success the lock moves into the returned Server.
std::expected<Server, Failure> Server::start(const fs::path& app_data, const fs::path& program_given,
                                             const fs::path& model, const endpoint::Transport& transport,
                                             std::chrono::milliseconds wait, InterruptTest interrupted,
                                             const Timing& timing) {
  const pid_t owner = ::getpid();
  const auto lock_deadline = Clock::now() + wait;
  std::unique_ptr<Held> held;
  for (;;) {
    auto taken = Held::try_take(app_data);
    if (auto* h = std::get_if<Held>(&taken)) {
      held = std::make_unique<Held>(std::move(*h));
      break;
    }
    if (auto* e = std::get_if<io::Error>(&taken))
      return std::unexpected(Failure::start(Cause::io(*e).within("lock"), e->message()));
    // Comes after the first try, so a free lock is taken even with a wait of zero, and before the
    // deadline, so an interrupt is not reported as busy.
    if (interrupted()) return std::unexpected(Failure(Failure::Interrupted{}));
    if (Clock::now() >= lock_deadline) return std::unexpected(Failure(Failure::Busy{}));
    std::this_thread::sleep_for(timing.lock_poll);
  }
  // Must follow the lock, which shows that no other run is using the recorded server.
  reap(app_data);
  std::error_code ec;
  // The resolved path serves for the launch, the record and the later checks of what runs, so they
  // all speak of the same program. If it cannot be resolved, the file test below decides.
  fs::path program = fs::canonical(program_given, ec);
  if (ec) program = program_given;

  for (int attempt = 1;; ++attempt) {
    io::Error port_error = io::Error::os(0);
    const auto port = free_port(port_error);
    if (!port) return std::unexpected(Failure::start(Cause::io(port_error).within("port"), "no free port: " + port_error.message()));
    const auto started_at = Clock::now();
    if (!fs::is_regular_file(program, ec))
      return std::unexpected(Failure::start(Cause::make("missing"), fmt::format("{} is missing", program.string())));
    make_run_dir(app_data);
    // The server may log what it is asked: its log is this user's alone (the shell's ">" keeps the mode).
    io::Fd(::open(log_path(app_data).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    ::chmod(log_path(app_data).c_str(), 0600);
    // Written before the launch, because the server is given the file's path and reads the key
    // from it.
    auto key = new_key(key_path(app_data));
    if (!key) return std::unexpected(Failure::start(Cause::io(key.error()).within("key"), key.error().message()));

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      const auto e = io::Error::last_os("pipe");
      return std::unexpected(Failure::start(Cause::io(e).within("spawn"), fmt::format("{}: {}", program.string(), e.message())));
    }
    io::Fd reader(pipe_fds[0]), writer(pipe_fds[1]);
    // After "-c" and the script, the next argument becomes $0, the owner's pid $1 and the log path
    // $2; the script shifts these two away and runs the rest as the command.
    std::vector<std::string> argv{"-c", std::string(watchdog_script), "quorvel-local-model", std::to_string(owner),
                                  log_path(app_data).string(), program.string()};
    for (auto& a : args(model, *port, key_path(app_data))) argv.push_back(std::move(a));
    // A group of its own lets later signals reach the shell and the server without touching this
    // process.
    platform::child::Spawn spawn{.program = "/bin/sh",
                                 .args = std::move(argv),
                                 .in = platform::child::DevNull{},
                                 .out = platform::child::Fd{writer.get()},
                                 .err = platform::child::DevNull{},
                                 .group = platform::child::Group::own};
    auto spawned = platform::child::start(spawn);
    // Our copy of the write end must be closed, or first_line would wait forever on a watchdog
    // that died without printing.
    writer.reset();
    if (!spawned)
      return std::unexpected(
          Failure::start(Cause::io(spawned.error()).within("spawn"), fmt::format("{}: {}", program.string(), spawned.error().message())));
    const pid_t watchdog = *spawned;
    auto state = std::make_unique<State>();
    state->app_data = app_data;
    state->program = program;
    state->watchdog = watchdog;
    // For failures before the server's pid is known. State::stop needs that pid, so here the whole
    // group is killed and the key file removed.
    auto give_up = [&](Failure f) {
      state->stopped = true;
      state->end_watchdog(true);
      std::error_code rm;
      fs::remove(key_path(app_data), rm);
      return std::unexpected(std::move(f));
    };
    const PidLine said = first_line(reader.get());
    // The script has already turned its output away from the pipe after the pid, so closing this
    // end does not disturb it.
    reader.reset();
    if (!said.line) return give_up(Failure::start(Cause::io(said.error).within("pid"), said.error.message()));
    const std::string trimmed(core::text::trim_white_space(*said.line));
    const auto server_pid = core::text::decimal_u32(trimmed);
    // A larger number would turn negative as a pid_t, and kill would take it for a process group.
    if (!server_pid || *server_pid > static_cast<std::uint32_t>(INT32_MAX))
      return give_up(Failure::start(Cause::make("no_pid"), fmt::format("the watcher said {}", trimmed)));
    state->pid = static_cast<pid_t>(*server_pid);
    state->port = *port;
    state->key = *key;
    log::machine::info("local", "server_start", {{"pid", Value::count(state->pid)}});
    (void)contract::atomic::write_atomic_str(record_path(app_data),
                                             record_text({*server_pid, program.string(), static_cast<std::uint32_t>(owner)}));
    state->held = std::move(held);

    // Ready, died, or taken over by a listener that is not ours.
    enum class Outcome { ready, died, not_ours, interrupted, not_ready } outcome;
    const auto ready_began = Clock::now();
    const auto ready_deadline = ready_began + timing.ready_limit;
    const std::string health = fmt::format("http://127.0.0.1:{}/health", *port);
    for (;;) {
      // Signal 0 only tests that the process exists, and EPERM means that it does. The watchdog's
      // exit is checked as well, since it ends soon after the server.
      if (state->pid < 1 || (::kill(state->pid, 0) != 0 && errno != EPERM) || state->watchdog_exited()) {
        outcome = Outcome::died;
        break;
      }
      auto reply = transport.get(health, {}, timing.health_limit);
      if (reply && reply->status == 200) {
        // A 200 shows only that something answers on the port, so the listening socket must also
        // belong to our server.
        outcome = listens_on(state->pid, *port) ? Outcome::ready : Outcome::not_ours;
        break;
      }
      if (interrupted()) {
        outcome = Outcome::interrupted;
        break;
      }
      if (Clock::now() >= ready_deadline) {
        outcome = Outcome::not_ready;
        break;
      }
      std::this_thread::sleep_for(timing.ready_poll);
    }

    if (outcome == Outcome::ready) {
      log::machine::info("local", "server_ready",
                         {{"pid", Value::count(state->pid)}, {"took_ms", Value::ms(ms_since(started_at))}});
      // Started only now, since until here the loop above tests for interrupts itself.
      std::thread(stop_on_interrupt, state->shared, std::move(interrupted), watchdog).detach();
      return Server(std::move(state));
    }
    if (outcome == Outcome::interrupted) {
      state->stop(timing.stop_grace);
      return std::unexpected(Failure(Failure::Interrupted{}));
    }
    if (outcome == Outcome::not_ready) {
      log::Fields fields = Cause::make("not_ready").within("start").within("local").fields();
      fields.emplace_back("pid", Value::count(state->pid));
      fields.emplace_back("took_ms", Value::ms(ms_since(ready_began)));
      log::machine::error("local", "server_not_ready", fields);
      // Stopped before returning, so the lock is not let go while the server still runs.
      state->stop(timing.stop_grace);
      return std::unexpected(
          Failure::start(Cause::make("not_ready"), fmt::format("not ready in {} s", timing.ready_limit.count())));
    }
    // Died, or the port answered for another program: the next attempt takes a new port, the lock kept.
    state->stop(timing.stop_grace);
    // The lock is taken back before the state is destroyed; otherwise it would be released, and
    // another run could start a server between two attempts.
    held = std::move(state->held);
    state.reset();
    if (attempt == 3) {
      if (outcome == Outcome::not_ours)
        return std::unexpected(Failure::start(Cause::make("not_ours"), fmt::format("another program answers on port {}", *port)));
      // Each attempt empties the log, so this tail comes from the last one alone.
      return std::unexpected(Failure::start(Cause::make("died"), log_tail(log_end(log_path(app_data)))));
    }
  }
}

}  // namespace core::intelligence::local::server
