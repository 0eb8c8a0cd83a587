/*
 * Turns events into capped single lines and appends them to a log file that several processes
 * share. The free functions reach the process's writer through an atomic pointer, so what is
 * logged before the first successful open is dropped. Each line passes a level check, is built in
 * memory, and is then written to a file opened for that line, which rotation may swap. Debug lines
 * pass while a time kept in a small file lies ahead; that file is replaced by rename, and the
 * writer remembers what it read for a while.
 */
#include "log/machine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "io/file.hpp"
#include "platform/lasting.hpp"

namespace core::log::machine {

namespace {

// Set once, by the first open and the first command, to objects that are never
// destroyed: the failure hook may still log while static objects are being
// destroyed. Read without a lock on every line.
std::atomic<Writer*> g_writer{nullptr};
std::atomic<const std::string*> g_command{nullptr};

constexpr auto debug_refresh = std::chrono::seconds(10);

// Text that fails the check is replaced whole, so a bad target, event or key costs its own word
// and not the line.
std::string_view safe_code(std::string_view text) { return is_safe_code(text) ? text : "<rejected>"; }

// Gives -1 on failure. The caller then tells a missing folder from other failures by errno, so
// nothing added here may change errno after the open.
int open_append(const std::filesystem::path& path) {
  auto fd = io::open_regular(path, O_WRONLY | O_APPEND | O_CREAT);
  return fd ? fd->release() : -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached by a value outside the enum, such as a cast number; it is logged as the gravest level.
  return "ERROR";
}

std::filesystem::path dir(const std::filesystem::path& app_data) { return app_data / "logs"; }

Writer::Writer(std::filesystem::path app_data, std::string_view process, std::uint64_t limit, Rotation rotation)
    : app_data_(std::move(app_data)),
      process_(process),
      limit_(limit),
      rotation_(rotation),
      pid_(static_cast<std::uint32_t>(::getpid())) {}

bool Writer::enabled(Level level) {
  if (level != Level::Debug) return true;
  try {
    std::lock_guard guard(debug_mutex_);
    auto now = std::chrono::steady_clock::now();
    // The file is read again once the last reading is ten seconds old, so a changed window can
    // take that long to show. A failed read is remembered in the same way, as no window. The age
    // uses the steady clock, which wall clock changes do not move; the window's end is compared
    // with the wall clock on every call, so it closes on time between readings.
    if (!debug_read_at_ || now - *debug_read_at_ >= debug_refresh) {
      debug_until_ = debug_until(app_data_);
      debug_read_at_ = now;
    }
    return debug_until_ && clock::system().now() < *debug_until_;
  } catch (...) {
    // A mutex that cannot be taken switches debug lines off.
    return false;
  }
}

std::string Writer::format(Level level, std::string_view target, std::string_view event, const Fields& fields,
                           clock::Time now) const {
  std::string head = clock::iso_millis(now);
  head += ' ';
  head += level_word(level);
  head += ' ';
  head += process_;
  head += '[';
  head += std::to_string(pid_);
  head += "] ";
  head += safe_code(target);
  head += ' ';
  head += safe_code(event);

  // A repeated key is written once and does not count as left out.
  std::vector<std::string> chunks;
  std::vector<std::string_view> keys;
  chunks.reserve(fields.size());
  for (const auto& [key, value] : fields) {
    bool seen = false;
    for (auto k : keys) seen = seen || k == key;
    if (seen) continue;
    keys.push_back(key);
    std::string chunk = " ";
    chunk += safe_code(key);
    chunk += '=';
    chunk += value.render();
    chunks.push_back(std::move(chunk));
  }

  const std::size_t total = chunks.size();
  // upto[n] is the length of the line with its first n fields: a head of 40 bytes and fields of 10
  // and 20 give 40, 50, 70.
  std::vector<std::size_t> upto(total + 1, head.size());
  for (std::size_t i = 0; i < total; ++i) upto[i + 1] = upto[i] + chunks[i].size();
  auto cut_marker = [&](std::size_t n) { return n < total ? " cut=" + std::to_string(total - n) : std::string(); };
  // Drops whole fields from the end until the rest and its marker fit. With a head of 1000 bytes
  // and three fields of 10, three need 1030 and two need 1020 plus 6 for " cut=1", both over 1023;
  // one needs 1016, so it stays and the marker reads " cut=2".
  std::size_t n = total;
  while (n > 0 && upto[n] + cut_marker(n).size() > line_cap) --n;

  std::string text = std::move(head);
  text.reserve(upto[n] + 16);
  for (std::size_t i = 0; i < n; ++i) text += chunks[i];
  text += cut_marker(n);
  // True only when no field is left and the head with its marker is still too long. The byte at
  // `end` is the first one dropped, so the cut falls between characters; the marker may be lost
  // with it.
  if (text.size() > line_cap) {
    // Keep whole characters only: back off over UTF-8 continuation bytes.
    std::size_t end = line_cap;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
  }
  text += '\n';
  return text;
}

void Writer::line(Level level, std::string_view target, std::string_view event, const Fields& fields) {
  try {
    if (!enabled(level)) return;
    const std::string text = format(level, target, event, fields, clock::system().now());
    const auto logs = dir(app_data_);
    const auto path = logs / "quorvel.log";
    // Opening by path for each line puts it in whichever file bears the name now, and O_APPEND
    // puts it at the end even when other processes write too.
    io::Fd file(open_append(path));
    if (!file && errno == ENOENT) {
      // Only the logs folder itself is made: a missing app-data folder loses the line.
      if (::mkdir(logs.c_str(), 0777) == 0 || errno == EEXIST) file = io::Fd(open_append(path));
    }
    if (!file) return;
    if (rotation_) file = rotation_(std::move(file), path, limit_);
    if (!file) return;
    // One write of the whole line; a short write is not retried.
    [[maybe_unused]] auto written = ::write(file.get(), text.data(), text.size());
  } catch (...) {
    // Logging never fails towards its caller.
  }
}

void open(std::string_view process, const std::filesystem::path& app_data, bool quiet, Rotation rotation) {
  if (g_writer.load(std::memory_order_acquire)) return;
  try {
    // The first open wins; one whose writer cannot be made leaves the next to try.
    static std::once_flag once;
    std::call_once(once, [&] {
      static platform::Lasting<Writer> writer(app_data, process, size_limit, rotation);
      // Published before the hook is installed, so that a failure the hook reports can already be
      // logged.
      g_writer.store(&*writer, std::memory_order_release);
      writer->line(Level::Debug, "main", "start", {});
      detail::install_failure_hook(quiet);
    });
  } catch (...) {
  }
}

void command(std::string_view name) {
  if (g_command.load(std::memory_order_acquire)) return;
  try {
    static std::once_flag once;
    std::call_once(once, [&] {
      // Builds its own string from the name, so the caller's view need not outlive the call.
      static platform::Lasting<const std::string> kept(name);
      g_command.store(&*kept, std::memory_order_release);
    });
  } catch (...) {
  }
}

void debug(std::string_view target, std::string_view event, const Fields& fields) {
  if (auto* w = g_writer.load(std::memory_order_acquire)) w->line(Level::Debug, target, event, fields);
}

void info(std::string_view target, std::string_view event, const Fields& fields) {
  if (auto* w = g_writer.load(std::memory_order_acquire)) w->line(Level::Info, target, event, fields);
}

void warn(std::string_view target, std::string_view event, const Fields& fields) {
  line(Level::Warn, target, event, fields);
}

void error(std::string_view target, std::string_view event, const Fields& fields) {
  line(Level::Error, target, event, fields);
}

void line(Level level, std::string_view target, std::string_view event, const Fields& fields) {
  auto* w = g_writer.load(std::memory_order_acquire);
  if (!w) return;
  const std::string* cmd = g_command.load(std::memory_order_acquire);
  if ((level == Level::Warn || level == Level::Error) && cmd) {
    bool has_cmd = false;
    for (const auto& field : fields) has_cmd = has_cmd || field.first == "cmd";
    // A "cmd" given by the caller stays as it is. Otherwise the recorded one goes in front,
    // because format drops fields from the end when a line is too long.
    if (!has_cmd) {
      try {
        Fields with;
        with.reserve(fields.size() + 1);
        with.emplace_back("cmd", Value::code(*cmd));
        with.insert(with.end(), fields.begin(), fields.end());
        w->line(level, target, event, with);
      } catch (...) {
      }
      return;
    }
  }
  w->line(level, target, event, fields);
}

std::optional<clock::Time> debug_until(const std::filesystem::path& app_data) {
  try {
    auto text = io::read_all(dir(app_data) / "debug-until", 4096);
    if (!text) return std::nullopt;
    // The trim takes off the line feed that set_debug_until writes after the time.
    return clock::parse_rfc3339(trim(*text));
  } catch (...) {
    return std::nullopt;
  }
}

std::expected<void, io::Error> set_debug_until(const std::filesystem::path& app_data, clock::Time until) {
  const auto logs = dir(app_data);
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  if (ec) return std::unexpected(io::Error::os(ec.value(), "cannot create the logs folder"));

  // Written beside the target and renamed over it, so a reader finds the old time or the new one
  // and no half-written text. The process id keeps two processes from sharing a temporary file.
  const auto tmp = logs / (".debug-until." + std::to_string(::getpid()));
  const std::string text = clock::iso(until) + "\n";
  {
    auto opened = io::open_regular(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!opened) {
      const auto& e = opened.error();
      // The error number is kept under a message of this step; an error without a number is passed
      // on unchanged.
      return std::unexpected(e.os_errno() ? io::Error::os(*e.os_errno(), "cannot write debug-until") : e);
    }
    io::Fd file = std::move(*opened);
    if (auto written = io::write_all(file.get(), text); !written) {
      // A write that made no progress is told as EIO.
      auto err = written.error().os_errno().value_or(EIO);
      file.reset();
      ::unlink(tmp.c_str());
      return std::unexpected(io::Error::os(err, "cannot write debug-until"));
    }
    // Closed by hand because some write errors show only at close. release() gives up ownership
    // first, so the descriptor is not closed a second time by `file`.
    if (::close(file.release()) != 0) {
      // Saved at once, as the unlink may set errno itself.
      auto err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(io::Error::os(err, "cannot write debug-until"));
    }
  }
  if (::rename(tmp.c_str(), (logs / "debug-until").c_str()) != 0) {
    auto err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(io::Error::os(err, "cannot replace debug-until"));
  }
  return {};
}

std::expected<void, io::Error> clear_debug(const std::filesystem::path& app_data) {
  // A missing file counts as cleared. A running writer may still use its remembered window until
  // its next reading.
  if (::unlink((dir(app_data) / "debug-until").c_str()) != 0 && errno != ENOENT)
    return std::unexpected(io::Error::last_os("cannot remove debug-until"));
  return {};
}

}  // namespace core::log::machine
