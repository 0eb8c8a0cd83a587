/*
 * Answers the program's questions about its Linux surroundings: where its data lives, which device
 * this is, which processes run and how much CPU time was used. The folder chosen by app_data_dir
 * is the root for the models, the audio and the device id. Process queries read /proc and treat
 * what they cannot read as an absent value or a plain no, except that pid_alive then trusts the
 * signal. Two pieces of state last for the whole process, the random key and the background CPU
 * account; each has its own mutex and is renewed in a forked child by comparing process ids.
 */
#include "platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "clock.hpp"
#include "io/fd.hpp"
#include "io/file.hpp"
#include "json/strict.hpp"
#include "platform/env.hpp"
#include "platform/siphash.hpp"

namespace core::platform {

namespace fs = std::filesystem;

namespace {

}  // namespace

// ---- per-user folders ----

fs::path home_dir() {
  if (auto home = env_text("HOME")) return fs::path(*home);
  // Without HOME a relative path would land in whatever folder the process
  // happens to run in; the user database knows the real home.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // The system may give no size hint, so 16384 bytes is the first try. ERANGE below doubles the
  // buffer until it has reached 1 MiB, after which the lookup gives up with an empty path.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return {};
    return fs::path(found->pw_dir);
  }
}

// The XDG base directories: a relative XDG_DATA_HOME is to be ignored.
fs::path default_app_data_dir() {
  if (auto data = env_text("XDG_DATA_HOME"); data && data->starts_with('/')) return fs::path(*data) / "quorvel";
  return home_dir() / ".local" / "share" / "quorvel";
}

fs::path legacy_app_data_dir() { return home_dir() / "Library" / "Application Support" / "Quorvel"; }

// Sorts a candidate folder into four cases: free when nothing is there, vacant for an empty folder
// or a link whose target is missing, own when it holds one of the program's marker files, and
// in_the_way for the rest, including places that cannot be examined.
NewPlace new_place(const fs::path& place) {
  struct stat st{};
  if (::lstat(place.c_str(), &st) != 0) return errno == ENOENT ? NewPlace::free : NewPlace::in_the_way;
  if (S_ISLNK(st.st_mode)) {
    // Overwrites st with the link's target, so the folder check below judges what the link points
    // to.
    if (::stat(place.c_str(), &st) != 0) return errno == ENOENT ? NewPlace::vacant : NewPlace::in_the_way;
  } else if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    // An unreadable folder also yields an end iterator; only ec tells it from an empty one.
    if (fs::directory_iterator(place, ec) == fs::directory_iterator() && !ec) return NewPlace::vacant;
  }
  if (!S_ISDIR(st.st_mode)) return NewPlace::in_the_way;
  for (const std::string_view own : {std::string_view("config.json"), moved_from_mark})
    if (::lstat((place / own).c_str(), &st) == 0) return NewPlace::own;
  return NewPlace::in_the_way;
}

fs::path app_data_dir() {
  // An explicit setting wins over both the default and the earlier folder, and is taken without
  // looking at the disk.
  if (auto v = env_text("QUORVEL_APP_DATA")) return fs::path(*v);
  const fs::path here = default_app_data_dir();
  // A folder an earlier version left is used where it is until it is moved,
  // unless this platform's place holds a folder of its own.
  const fs::path earlier = legacy_app_data_dir();
  struct stat st{};
  // lstat does not follow links, so a symbolic link at the earlier place does not count as a
  // folder there.
  if (::lstat(earlier.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return here;
  return new_place(here) == NewPlace::own ? here : earlier;
}

fs::path models_dir() { return app_data_dir() / "models"; }
fs::path audio_dir() { return app_data_dir() / "audio"; }

// ---- device id ----

namespace {

std::optional<std::string> read_text(const fs::path& p) {
  // A device id record of a few bytes.
  auto text = io::read_all(p, 65536);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> stored_id(const fs::path& file) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("id");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  auto id = it->get<std::string>();
  // An empty id is treated like a missing one, so callers never receive an empty string.
  if (id.empty()) return std::nullopt;
  return id;
}

bool fill_random(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from got until the buffer is full.
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  if (got == n) return true;
  // Reached when getrandom failed, for example on a kernel without it. The device fills the buffer
  // again from the first byte.
  io::Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  got = 0;
  while (got < n) {
    ssize_t r = ::read(fd.get(), p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A random key per process: a forked child draws its own.
std::optional<siphash::Key> process_key() {
  static std::mutex mu;
  static pid_t owner = 0;
  static siphash::Key key{};
  std::lock_guard lock(mu);
  pid_t me = ::getpid();
  if (owner != me) {
    siphash::Key fresh{};
    // Drawn into a separate buffer, so a failure leaves key and owner as they were and the next
    // call tries again.
    if (!fill_random(fresh.data(), sizeof fresh)) return std::nullopt;
    key = fresh;
    owner = me;
  }
  return key;
}

template <class T>
void put_le(std::vector<std::uint8_t>& out, T v, std::size_t bytes) {
  // Lowest byte first, whatever the machine's own order: 0x0102 in 4 bytes becomes 02 01 00 00.
  // bytes must not exceed the size of T, or the shift is undefined.
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Hashes the process id and the current time twice under the random key. The leading 1 or 2 makes
// the two 64-bit halves differ in input, and together they give the 128 bits of the id.
std::optional<std::string> new_id() {
  auto key = process_key();
  if (!key) return std::nullopt;
  auto since = clock::system().now().time_since_epoch().count();
  // A clock set before the epoch counts as 0, as a negative value would turn into a huge unsigned
  // one.
  auto nanos = static_cast<unsigned __int128>(since > 0 ? since : 0);
  auto pid = static_cast<std::uint32_t>(::getpid());
  std::uint64_t halves[2];
  for (std::uint64_t half = 1; half <= 2; ++half) {
    std::vector<std::uint8_t> msg;
    put_le(msg, half, 8);
    put_le(msg, pid, 4);
    put_le(msg, nanos, 16);
    halves[half - 1] = siphash::hash13(*key, msg);
  }
  auto hex = fmt::format("{:016x}{:016x}", halves[0], halves[1]);
  // Cuts the 32 hex digits into groups of 8, 4, 4, 4 and 12, the usual layout of a UUID.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

}  // namespace

// Returns the stored id or creates one that all processes agree on. The new record is written in
// full under a temporary name and then linked into place, so a reader never meets a half-written
// device.json.
std::optional<std::string> device_id() {
  const fs::path dir = app_data_dir();
  const fs::path file = dir / "device.json";
  if (auto id = stored_id(file)) return id;

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;

  auto id = new_id();
  if (!id) return std::nullopt;
  // The process id and the fresh id in the name keep processes that start together from writing to
  // the same temporary file.
  const fs::path tmp = dir / fmt::format("device.json.tmp-{}-{}", ::getpid(), *id);
  {
    auto fd = io::open_regular(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return std::nullopt;
    // Flushed before it is linked: a device.json left empty by a crash would never be replaced.
    bool ok = io::write_all(fd->get(), fmt::format("{{\"id\":\"{}\"}}", *id)) && ::fsync(fd->get()) == 0;
    // release gives up ownership first, so the descriptor is not closed a second time when fd goes
    // out of scope. An error reported by close counts as a failed write.
    if (ok) ok = ::close(fd->release()) == 0;
    if (!ok) {
      ::unlink(tmp.c_str());
      return std::nullopt;
    }
  }
  // The first link wins; a loser's link fails because device.json exists, and it reads the winner's id.
  (void)::link(tmp.c_str(), file.c_str());
  (void)::unlink(tmp.c_str());
  // Read back from disk instead of returning the local id, which may have lost the race.
  return stored_id(file);
}

// ---- this device ----

bool ThisDevice::is(std::string_view n) const {
  if (n.empty()) return false;
  return n == name || std::ranges::find(other_names, n) != other_names.end();
}

ThisDevice ThisDevice::with_id(std::optional<std::string> new_id) const {
  ThisDevice d = *this;
  // Keeps an empty id from being stored, so "no id" has one form.
  if (new_id && new_id->empty()) new_id.reset();
  d.id = std::move(new_id);
  return d;
}

bool ThisDevice::recorded(const std::optional<std::string>& recorded_name,
                          const std::optional<std::string>& recorded_id) const {
  // When both sides have an id it decides alone: the same name with another id is a different
  // device, and a renamed device is still recognised. Names count only when an id is missing on
  // either side.
  if (id && !id->empty() && recorded_id && !recorded_id->empty()) return *id == *recorded_id;
  if (recorded_name && !recorded_name->empty()) return is(*recorded_name);
  return false;
}

// ---- processes ----

namespace {

// A number at the start of the rest, or nothing.
std::optional<std::uint64_t> leading_number(std::string_view rest) {
  std::uint64_t value = 0;
  bool any = false;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProcessStat> process_stat(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = io::read_all("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  // The command name in parentheses may hold anything: count fields after its last ")".
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  ProcessStat out;
  // Starts at 3 because the pid and the command name lie before the cut. For "42 (a b) S 1 42 ..."
  // the state is S, the parent 1 and the group 42; field 22 is the start time.
  for (int field = 3;; ++field) {
    // find_first_not_of gives npos when nothing but spaces is left; min turns that into removing
    // the whole rest.
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    if (field == 3 && !rest.empty()) out.state = rest.front();
    if (field == 4) out.parent = leading_number(rest).transform([](std::uint64_t v) { return static_cast<std::int32_t>(v); });
    if (field == 5) out.group = leading_number(rest).transform([](std::uint64_t v) { return static_cast<std::int32_t>(v); });
    if (field == 22) {
      out.started = leading_number(rest);
      return out;
    }
    const auto end = rest.find(' ');
    // A line that ends early returns the fields found so far, with the others unset.
    if (end == std::string_view::npos) return out;
    rest.remove_prefix(end);
  }
}

// Z is a zombie; X and x mark a dead process.
bool ProcessStat::ended() const { return state == 'Z' || state == 'X' || state == 'x'; }

bool pid_alive(std::int32_t pid, std::optional<std::uint64_t> started) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests whether the process exists. EPERM means it exists but
  // belongs to someone else, so it counts as alive.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // Without the process table's word the signal's answer stands.
  const auto fields = process_stat(pid);
  if (!fields) return true;
  // A zombie has ended; only its parent has not collected it yet.
  if (fields->ended()) return false;
  // The system reuses process ids, so a differing start time means another process now has this
  // number. If either start time is unknown, the process counts as alive.
  return !started || !fields->started || *fields->started == *started;
}

std::optional<std::uint64_t> process_start(std::int32_t pid) {
  auto fields = process_stat(pid);
  if (!fields) return std::nullopt;
  return fields->started;
}

namespace {

std::optional<fs::path> exe_link(const std::string& link) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // A full buffer may be a cut path.
  if (n < 1 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  std::string target(buf, static_cast<std::size_t>(n));
  // A program whose file was replaced or removed since it started still runs that program.
  constexpr std::string_view deleted = " (deleted)";
  if (target.ends_with(deleted)) {
    struct stat st {};
    // The ending is cut only if no file really bears the name with it.
    if (::lstat(target.c_str(), &st) != 0) target.resize(target.size() - deleted.size());
  }
  if (target.empty()) return std::nullopt;
  return fs::path(target);
}

const std::optional<fs::path>& current_exe() {
  // Worked out once, on first use, and kept for the life of the process.
  static const std::optional<fs::path> exe = [] {
    auto p = exe_link("/proc/self/exe");
    if (!p) return p;
    std::error_code ec;
    auto canon = fs::canonical(*p, ec);
    return std::optional<fs::path>(ec ? *p : canon);
  }();
  return exe;
}

// The companion app's executable: <bundle>.app/Contents/MacOS/Quorvel.
bool is_app_executable(const fs::path& p) {
  if (p.filename() != "Quorvel") return false;
  fs::path macos = p.parent_path();
  if (macos.filename() != "MacOS") return false;
  fs::path contents = macos.parent_path();
  if (contents.filename() != "Contents") return false;
  return contents.parent_path().extension() == ".app";
}

}  // namespace

std::optional<fs::path> pid_path(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  return exe_link(fmt::format("/proc/{}/exe", pid));
}

bool runs(std::int32_t pid, const fs::path& program) {
  if (!pid_alive(pid)) return false;
  auto exe = pid_path(pid);
  if (!exe) return false;
  std::error_code ec;
  fs::path canon = fs::canonical(program, ec);
  // The link in /proc names the resolved file, so program is resolved too; otherwise a path
  // through a symbolic link would never match.
  return *exe == (ec ? program : canon);
}

bool ours(std::int32_t pid) {
  if (!pid_alive(pid)) return false;
  const auto& me = current_exe();
  if (!me) return false;
  auto exe = pid_path(pid);
  // Compares file names only, so a copy of this program started from another folder counts as
  // well.
  return exe && exe->filename() == me->filename();
}

std::vector<std::int32_t> process_ids() {
  std::vector<std::int32_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    // Skips the entries of /proc that are not processes, such as "self" or "meminfo". The list is
    // a snapshot: a process in it may have ended by the time the caller looks.
    auto pid = pid_in_name(e->d_name);
    if (pid && *pid <= static_cast<std::uint32_t>(INT32_MAX)) out.push_back(static_cast<std::int32_t>(*pid));
  }
  ::closedir(dir);
  return out;
}

bool environment_holds(std::int32_t pid, std::string_view entry) {
  // The environment a process was started with is bounded by the system's limit on arguments and environment.
  auto text = io::read_all("/proc/" + std::to_string(pid) + "/environ", std::size_t{16} << 20);
  if (!text) return false;
  for (std::size_t at = 0; at < text->size();) {
    // Entries are separated by NUL bytes, and the last may lack one, so the end is capped at the
    // text's size. An entry matches only as a whole, name and value together.
    const std::size_t end = std::min(text->find('\0', at), text->size());
    if (std::string_view(*text).substr(at, end - at) == entry) return true;
    at = end + 1;
  }
  return false;
}

bool holds_under(std::int32_t pid, const std::filesystem::path& folder) {
  const std::string base = folder.lexically_normal().string();
  // Nearly every process has its root at "/", so that folder would match them all; it and an empty
  // path are refused.
  if (base.empty() || base == "/") return false;
  auto under = [&](const std::filesystem::path& link) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(link, ec).string();
    if (ec) return false;
    // A folder or file removed since is named with this after its last path.
    constexpr std::string_view gone = " (deleted)";
    if (target.ends_with(gone)) target.resize(target.size() - gone.size());
    // The slash check keeps /data/app from matching /data/application. Equality is tested first,
    // so the index is only read for a longer target.
    return target == base || (target.starts_with(base) && target[base.size()] == '/');
  };
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  if (under(proc / "cwd") || under(proc / "root")) return true;
  std::error_code ec;
  // The ec forms are used throughout because the process may end, or its folder be closed to this
  // user, during the walk; that ends the search without an exception.
  for (std::filesystem::directory_iterator it(proc / "fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (under(it->path())) return true;
  return false;
}

bool app_running() {
  for (std::int32_t pid : process_ids()) {
    auto exe = pid_path(pid);
    if (exe && is_app_executable(*exe)) return true;
  }
  return false;
}

std::optional<std::uint32_t> pid_in_name(std::string_view text) {
  // Accepts only the plain decimal form, so "0" and "007" are refused. Ten digits at most keep v
  // far from overflowing 64 bits; the check below then refuses 4294967296 but takes 4294967295.
  if (text.empty() || text.size() > 10 || text[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// ---- machine state ----

namespace {

std::optional<double> total_cpu() {
  struct rusage ru {};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The CPU time spent while make_way had this process in the background.
struct Background {
  std::mutex mu;
  pid_t owner = 0;
  bool on = false;
  double since = 0;  // total CPU when it went to the background
  double spent = 0;  // from earlier background stretches

  // A forked child starts its own CPU count from zero, in its parent's band.
  void adopt() {
    pid_t me = ::getpid();
    if (owner == me) return;
    // on is left as it is, because the child inherits the priority its parent had.
    owner = me;
    since = 0;
    spent = 0;
  }
};

Background& background() {
  static Background b;
  return b;
}

// Values of the kernel's interface for ioprio_set, which is called through syscall below. The
// class sits above the lowest 13 bits, so idle is 3 << 13 = 24576.
constexpr int ioprio_who_process = 1;
constexpr int ioprio_class_shift = 13;
constexpr int ioprio_class_idle = 3;

// Priority and I/O class are per thread on Linux: apply them to every thread.
bool set_band(int tid, bool on) {
  // ESRCH counts as success: the thread ended after it was listed and has nothing left to set.
  bool ok = ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), on ? 19 : 0) == 0 || errno == ESRCH;
  int prio = on ? (ioprio_class_idle << ioprio_class_shift) : 0;
  // The call stands before "&& ok", so the I/O class is set even if the priority could not be.
  ok = (::syscall(SYS_ioprio_set, ioprio_who_process, tid, prio) == 0 || errno == ESRCH) && ok;
  return ok;
}

}  // namespace

std::uint32_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first because a process may be confined to fewer processors than are
  // online.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::uint32_t>(std::max(CPU_COUNT(&set), 1));
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint32_t>(online) : 1;
}

std::optional<std::pair<double, double>> cpu_seconds() {
  auto total = total_cpu();
  if (!total) return std::nullopt;
  auto& b = background();
  std::lock_guard lock(b.mu);
  b.adopt();
  // With 50 s in total, 40 at the last switch to the background and 5 from earlier stretches, the
  // result is 5 + 10 = 15. The share returned is never above the total.
  double bg = b.spent + (b.on ? std::max(0.0, *total - b.since) : 0.0);
  return std::pair{*total, std::min(bg, *total)};
}

bool running_hot() { return false; }

bool make_way(bool on) {
  auto& b = background();
  std::lock_guard lock(b.mu);
  b.adopt();
  bool ok = true;
  int threads = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      auto tid = pid_in_name(e->d_name);
      if (!tid) continue;
      ++threads;
      // set_band comes first in the expression, so one thread's failure does not stop the others
      // from being set.
      ok = set_band(static_cast<int>(*tid), on) && ok;
    }
    ::closedir(dir);
  }
  // If no thread could be listed, 0 applies the band to the calling thread.
  if (threads == 0) ok = set_band(0, on);
  // The account changes only on a real switch in which every thread succeeded. Repeating the same
  // request therefore does not restart the stretch: on at 40 s and off at 52 s adds 12 once.
  if (ok && on != b.on) {
    // If the CPU time cannot be read, since stands in for it and the stretch adds nothing.
    double total = total_cpu().value_or(b.since);
    if (on) {
      b.since = total;
    } else {
      b.spent += std::max(0.0, total - b.since);
    }
    b.on = on;
  }
  return ok;
}

void unlock(int fd) { (void)::flock(fd, LOCK_UN); }

}  // namespace core::platform
