/*
 * Takes, renews, judges and gives up lock files that name their holder by process id, host and
 * time. acquire creates the file exclusively, after removing one that is_free or
 * unreadable_is_free judges dead, and reads it back before handing out a Lock. Each Lock owns a
 * thread that calls renew until it is stopped or the file is no longer its own, and ending the
 * Lock removes the file only if it still names the same holder. Where the file system allows it,
 * changes to a lock file run under a flock on its folder, and logging stays outside that flock.
 */
#include "contract/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "contract/atomic.hpp"
#include "contract/gate.hpp"
#include "io/fd.hpp"
#include "io/file.hpp"
#include "log/machine.hpp"
#include "platform.hpp"
#include "platform/env.hpp"
#include "text/utf8.hpp"

namespace core::contract::lock {

namespace {

namespace fs = std::filesystem;
namespace utf8 = text::utf8;

// An exclusive flock on the folder that holds a lock file. Every change of the
// lock file (creation, takeover, renewal, release) happens under it, so two
// processes judging the same file never act on it at once.
class FolderGuard {
 public:
  FolderGuard() = default;
  explicit FolderGuard(io::Fd fd) : fd_(std::move(fd)) {}
  FolderGuard(FolderGuard&&) noexcept = default;
  FolderGuard& operator=(FolderGuard&&) noexcept = default;
  ~FolderGuard() { unlock(); }
  void unlock() {
    if (fd_) ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
  }

 private:
  io::Fd fd_;
};

fs::path folder_of(const fs::path& lock_path) {
  fs::path folder = lock_path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Waits without a limit until no one else holds the folder's flock. That flock belongs to this
// open descriptor, so two threads of one process, such as a renewer and another caller, also
// exclude each other. When the folder is gone, renew and remove_if_ours take the error as nothing
// left to hold.
std::expected<FolderGuard, io::Error> guard_folder(const fs::path& lock_path) {
  const fs::path folder = folder_of(lock_path);
  io::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(io::Error::last_os());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    // A file system without flock on folders keeps the plain protocol.
    if (errno != EINTR) return FolderGuard{};
  }
  return FolderGuard(std::move(fd));
}

LockFile mine_now(const clock::Clock& clock) {
  return LockFile{static_cast<std::uint32_t>(::getpid()), host_name(), clock.now_iso()};
}

// `at` is left out because renewal rewrites it; a holder is recognised by pid and host alone.
bool same_holder(const LockFile& a, const LockFile& b) { return a.pid == b.pid && a.host == b.host; }

std::optional<std::string> valid_utf8_text(std::optional<std::string> text) {
  if (!text || !utf8::valid(*text)) return std::nullopt;
  return text;
}

// Whole seconds since `at`, cut toward zero, so 599.9 s counts as 599 and is still under the
// expiry. A time that does not parse gives nothing, which is_free takes as expired; one in the
// future gives a negative age.
std::optional<std::int64_t> age_s(const LockFile& lock, const clock::Clock& clock) {
  const auto at = clock::parse_rfc3339(lock.at);
  if (!at) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - *at).count();
}

struct Takeover {
  std::string_view reason;
  std::optional<std::uint32_t> pid;
};

// Removes a lock file judged free; a file already gone counts as removed.
std::expected<void, LockError> remove_judged(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(LockError::Io{io::Error::last_os()});
  return {};
}

// Steps 2 to 5 of taking a lock, run under the folder guard.
std::expected<LockFile, LockError> create_held(const fs::path& p, const clock::Clock& clock,
                                               std::optional<Takeover>& takeover) {
  io::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno != EEXIST) return std::unexpected(LockError::Io{io::Error::last_os()});
    // The file may vanish between the failed creation and this peek. Then nothing is removed below
    // and the second creation decides.
    auto found = peek(p);
    if (!found) {
      if (std::holds_alternative<LockError::Unreadable>(found.error().value())) {
        if (!unreadable_is_free(p, clock)) return std::unexpected(found.error());
        if (auto removed = remove_judged(p); !removed) return std::unexpected(removed.error());
        takeover = Takeover{"unreadable", std::nullopt};
      } else {
        return std::unexpected(found.error());
      }
    } else if (found->has_value()) {
      const LockFile& old = **found;
      if (!is_free(old, clock)) return std::unexpected(LockError::Held{old});
      if (auto removed = remove_judged(p); !removed) return std::unexpected(removed.error());
      const auto age = age_s(old, clock);
      // At an age of 599 s the lock was free because of its pid, so the reason is holder_gone;
      // from 600 s, or without a readable time, it is expired.
      takeover = Takeover{(!age || *age > expiry_s - 1) ? "expired" : "holder_gone", old.pid};
    }
    // Still exclusive, since the guard may be an empty one and another process may have created
    // the file meanwhile. There is no second takeover: the loser reports the new holder.
    fd = io::Fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
      if (errno != EEXIST) return std::unexpected(LockError::Io{io::Error::last_os()});
      auto again = peek(p);
      if (!again) return std::unexpected(again.error());
      if (again->has_value()) return std::unexpected(LockError::Held{**again});
      // The rival's file is already gone again, so no holder is known; pid 0 stands for that, as
      // it does in acquire.
      return std::unexpected(LockError::Held{LockFile{0, host_name(), clock.now_iso()}});
    }
  }
  const LockFile mine = mine_now(clock);
  // A file this process created but could not fill names nobody: it goes, so no one waits on it.
  auto give_up = [&](io::Error error) -> std::expected<LockFile, LockError> {
    fd.reset();
    (void)::unlink(p.c_str());
    return std::unexpected(LockError::Io{std::move(error)});
  };
  if (auto written = io::write_all(fd.get(), mine.to_json()); !written) return give_up(written.error());
  if (::close(fd.release()) != 0 && errno != EINTR) return give_up(io::Error::last_os());
  return mine;
}

// Removes the file only while it still names this holder.
std::expected<void, io::Error> remove_if_ours(const fs::path& p, const LockFile& mine) {
  // Peek and unlink need one guard: without it another process could take the file over between
  // them and lose its fresh lock to this unlink.
  auto guard = guard_folder(p);
  if (!guard) {
    if (guard.error().is(io::Kind::not_found) || guard.error().is(io::Kind::not_a_directory)) return {};
    return std::unexpected(guard.error());
  }
  auto found = peek(p);
  if (!found) {
    if (const auto* e = std::get_if<LockError::Io>(&found.error().value())) return std::unexpected(e->error);
    return {};  // unreadable: not ours to remove
  }
  if (!found->has_value() || !same_holder(**found, mine)) return {};
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(io::Error::last_os());
  return {};
}

}  // namespace

std::string LockFile::to_json() const {
  json::Json j = json::Json::object();
  j["pid"] = pid;
  j["host"] = host;
  j["at"] = at;
  return j.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

// Other keys are ignored; a missing key or a wrong type is an error that peek passes on as
// Unreadable. Any string will do for `at` here, so a malformed time shows up later, in age_s.
std::expected<LockFile, json::Error> LockFile::parse(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Json& j = *parsed;
  if (!j.is_object()) return std::unexpected(json::data_error("invalid type: expected struct LockFile"));
  auto field = [&](const char* key) -> std::expected<const json::Json*, json::Error> {
    const auto it = j.find(key);
    if (it == j.end()) return std::unexpected(json::data_error(fmt::format("missing field `{}`", key)));
    return &*it;
  };
  LockFile lock;
  auto pid = field("pid");
  if (!pid) return std::unexpected(pid.error());
  const json::Json& p = **pid;
  // The library keeps non-negative and negative integers as different types, so both are
  // range-checked before narrowing: 4294967295 passes, while 4294967296, -1 and 12.0 are refused.
  if (p.is_number_unsigned() && p.get<std::uint64_t>() <= UINT32_MAX) {
    lock.pid = static_cast<std::uint32_t>(p.get<std::uint64_t>());
  } else if (p.is_number_integer() && !p.is_number_unsigned() && p.get<std::int64_t>() >= 0 &&
             p.get<std::int64_t>() <= static_cast<std::int64_t>(UINT32_MAX)) {
    lock.pid = static_cast<std::uint32_t>(p.get<std::int64_t>());
  } else {
    return std::unexpected(json::data_error(fmt::format("invalid value: {}, expected u32", p.dump())));
  }
  for (auto [key, out] : {std::pair{"host", &lock.host}, std::pair{"at", &lock.at}}) {
    auto v = field(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string())
      return std::unexpected(json::data_error(fmt::format("invalid type: {}, expected a string", (*v)->type_name())));
    *out = (*v)->get<std::string>();
  }
  return lock;
}

const LockFile* LockError::held_by() const {
  const auto* held = std::get_if<Held>(&v_);
  return held ? &held->holder : nullptr;
}

std::string LockError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Held>)
          return fmt::format("the session is locked by pid {} on {} since {}", e.holder.pid, e.holder.host,
                             e.holder.at);
        else if constexpr (std::is_same_v<T, Unreadable>)
          return fmt::format("the lock file is not readable: {}", e.message);
        else
          return e.error.message();
      },
      v_);
}

log::Cause LockError::cause() const {
  return std::visit(
      [](const auto& e) -> log::Cause {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Held>) {
          log::Cause c = log::Cause::make("held");
          c.within("lock").pid(e.holder.pid);
          return c;
        } else if constexpr (std::is_same_v<T, Unreadable>) {
          log::Cause c = log::Cause::make("unreadable");
          c.within("lock");
          return c;
        } else {
          return log::Cause::io(e.error);
        }
      },
      v_);
}

log::Cause takeover_cause(std::string_view reason, std::optional<std::uint32_t> pid) {
  log::Cause c = log::Cause::make(reason);
  c.within("lock");
  if (pid) c.pid(*pid);
  return c;
}

struct Lock::State {
  State(fs::path p, LockFile m, std::chrono::milliseconds every)
      : path(std::move(p)), mine(std::move(m)), renewer([this, every](std::stop_token stop) { renew_until(stop, every); }) {}

  // The thread is joined first because it uses the other members; then the file is removed. A
  // failed removal is dropped here, so a caller who must know about it calls release().
  ~State() {
    stop_renewing();
    if (!released) (void)remove_if_ours(path, mine);
  }

  void stop_renewing() {
    if (renewer.joinable()) {
      renewer.request_stop();
      renewer.join();
    }
  }

  // Keeps `at` young while the holder lives, so no other process judges it expired.
  void renew_until(std::stop_token stop, std::chrono::milliseconds every) {
    std::unique_lock lk(mutex);
    while (!stop.stop_requested()) {
      // The predicate is never true, so the wait ends when the interval has passed or a stop is
      // requested. The stop token wakes it at once, so release() does not sit out the rest of a 60
      // s interval.
      wake.wait_for(lk, stop, every, [] { return false; });
      if (stop.stop_requested()) break;
      lk.unlock();
      const auto renewed = renew(path, clock::system());
      lk.lock();
      // An error does not end the loop. With a try every 60 s against an expiry of 600 s, about
      // nine in a row can fail before others may judge the lock expired.
      if (renewed && !*renewed) break;  // no longer ours
    }
  }

  fs::path path;
  LockFile mine;
  bool released = false;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::jthread renewer;  // last: started once everything it reads exists
};

// Creates no file: the caller must already have `mine` written at `path`, as acquire does, and as
// migration does for a lock file it moved. The renewal thread starts here.
Lock::Lock(fs::path path, LockFile mine, std::chrono::milliseconds renew_every)
    : state_(std::make_unique<State>(std::move(path), std::move(mine), renew_every)) {}
Lock::Lock(Lock&&) noexcept = default;
Lock& Lock::operator=(Lock&&) noexcept = default;
Lock::~Lock() = default;

// A second call, or one on a moved-from lock, succeeds without doing anything. `released` is set
// before the removal, so a failure is reported once and the destructor does not try again.
std::expected<void, io::Error> Lock::release() {
  if (!state_ || state_->released) return {};
  state_->stop_renewing();
  state_->released = true;
  return remove_if_ours(state_->path, state_->mine);
}

const fs::path& Lock::path() const { return state_->path; }

std::string host_name() {
  // An unset or non-Unicode HOSTNAME falls back to COMPUTERNAME; an empty one goes to the system.
  std::optional<std::string> name = valid_utf8_text(platform::env_value("HOSTNAME"));
  if (!name) name = valid_utf8_text(platform::env_text("COMPUTERNAME"));
  if (name && !name->empty()) return *name;
  char buf[257] = {};
  if (::gethostname(buf, 256) == 0) {
    if (auto text = valid_utf8_text(std::string(buf)); text && !text->empty()) return *text;
  }
  return "unknown";
}

std::expected<std::optional<LockFile>, LockError> peek(const fs::path& p) {
  // A lock file holds one short record.
  auto text = io::read_all(p, 65536);
  if (!text) {
    if (text.error().is(io::Kind::not_found)) return std::nullopt;
    return std::unexpected(LockError::Io{text.error()});
  }
  auto lock = LockFile::parse(*text);
  if (!lock) return std::unexpected(LockError::Unreadable{lock.error().message()});
  return *lock;
}

// Age is judged before the pid, so even a living holder loses a lock that reaches 600 s; this is
// why Lock renews. Below that age a lock from this host is free when its pid is not alive, while
// one from another host counts as held, since its process cannot be probed from here.
bool is_free(const LockFile& lock, const clock::Clock& clock) {
  const auto age = age_s(lock, clock);
  if (!age || *age >= expiry_s) return true;
  if (lock.host == host_name()) {
    if (lock.pid < 1) return true;
    if (lock.pid > static_cast<std::uint32_t>(INT32_MAX)) return true;  // no such process id
    return !platform::pid_alive(static_cast<std::int32_t>(lock.pid));
  }
  return false;
}

bool unreadable_is_free(const fs::path& p, const clock::Clock& clock) {
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0) {
    // Empty: its maker failed or died between creating and writing it (both
    // happen under the folder's guard), so no holder stands behind it.
    if (st.st_size == 0) return true;
    // With no readable `at`, the file's modification time takes its place: after 599 s it still
    // blocks, at 600 s it is free.
    const clock::Time mtime{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    return clock.now() - mtime >= std::chrono::seconds(expiry_s);
  }
  return ::stat(p.c_str(), &st) != 0;
}

std::expected<Lock, LockError> acquire(const fs::path& p, const clock::Clock& clock) {
  if (auto gate = gate::check(p); !gate) return std::unexpected(LockError::Io{gate.error()});

  std::optional<Takeover> takeover;
  std::expected<LockFile, LockError> created = [&]() -> std::expected<LockFile, LockError> {
    auto guard = guard_folder(p);
    if (!guard) return std::unexpected(LockError::Io{guard.error()});
    return create_held(p, clock, takeover);
  }();
  // Logged outside the folder guard: the machine log may rotate under a lock of its own.
  if (takeover) log::machine::warn("lock", "taken_over", takeover_cause(takeover->reason, takeover->pid).fields());
  if (!created) return std::unexpected(created.error());

  // The guard is gone by now, so the file is read back before a Lock is promised. It must equal
  // the written record in all three fields, `at` included; otherwise the caller is told it is
  // held.
  auto back = peek(p);
  if (!back) return std::unexpected(back.error());
  if (!back->has_value()) return std::unexpected(LockError::Held{LockFile{0, host_name(), clock.now_iso()}});
  if (**back != *created) return std::unexpected(LockError::Held{**back});
  return Lock(p, std::move(*created));
}

// Works from this process's pid and host, not from a Lock object. False means the file is gone or
// names another holder, and ends the renewer; an error leaves it running. Peek and write share one
// guard, so a lock that was taken over is not overwritten.
std::expected<bool, LockError> renew(const fs::path& p, const clock::Clock& clock) {
  const LockFile mine = mine_now(clock);
  // The gate may log; logging may rotate under a lock of its own, so it is asked before the guard.
  if (auto gate = gate::check(p); !gate) return std::unexpected(LockError::Io{gate.error()});
  auto guard = guard_folder(p);
  if (!guard) {
    if (guard.error().is(io::Kind::not_found) || guard.error().is(io::Kind::not_a_directory)) return false;
    return std::unexpected(LockError::Io{guard.error()});
  }
  auto found = peek(p);
  if (!found) return std::unexpected(found.error());
  if (!found->has_value() || !same_holder(**found, mine)) return false;
  if (auto written = atomic::write_atomic(p, mine.to_json()); !written) return std::unexpected(LockError::Io{written.error()});
  return true;
}

}  // namespace core::contract::lock
