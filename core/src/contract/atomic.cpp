#include "contract/atomic.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "audio/placeholder.hpp"
#include "contract/caps.hpp"
#include "contract/gate.hpp"
#include "io/file.hpp"
#include "platform.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::contract::atomic {

namespace {

namespace fs = std::filesystem;
namespace utf8 = text::utf8;

constexpr std::int64_t stale_temp_age_s = 600;

std::atomic<std::uint64_t> g_sequence{0};

std::mutex g_swept_mutex;
std::set<fs::path>& swept() {
  static std::set<fs::path> paths;
  return paths;
}

Result make_parent(const fs::path& p) {
  const fs::path parent = p.parent_path();
  if (parent.empty()) return {};
  return gate::create_dir_all(parent);
}

// A file the program writes is one it reads back: the owner keeps reading and
// writing it whatever the umask took away; the umask still rules the others.
Result owner_can_use(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io::Error::last_os());
  if ((st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR)) return {};
  if (::fchmod(fd, (st.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0) return std::unexpected(io::Error::last_os());
  return {};
}

// Decimal without sign or leading zeros that fits in 64 unsigned bits.
bool is_sequence(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size();
}

// The writer's process id of a temporary's remainder after "<name>.tmp-".
std::optional<std::uint32_t> temp_owner(std::string_view rest) {
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return platform::pid_in_name(rest);
  if (!is_sequence(rest.substr(dash + 1))) return std::nullopt;
  return platform::pid_in_name(rest.substr(0, dash));
}

// Unicode White_Space.
bool is_space(char32_t c) { return text::is_white_space(c); }

bool blank(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    const auto d = utf8::decode(line, i);
    if (!d || !is_space(d->cp)) return false;
    i += d->length;
  }
  return true;
}

// A record line as these files are cut: a carriage return before the newline
// belongs to the line ending, and a blank line holds no record.
std::optional<std::string_view> record_line(std::string_view line, bool ended_by_newline) {
  if (ended_by_newline && line.ends_with('\r')) line.remove_suffix(1);
  if (blank(line)) return std::nullopt;
  return line;
}

// The rename is durable only once the folder that holds the name is synced;
// a file system that cannot sync folders (EINVAL) has nothing more to do.
Result sync_folder(const fs::path& p) {
  const fs::path parent = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  io::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(io::Error::last_os());
  while (::fsync(dir.get()) != 0) {
    if (errno == EINVAL) break;
    if (errno != EINTR) return std::unexpected(io::Error::last_os());
  }
  return {};
}

// Takes the `written` bytes of a failed append back off the end of the file,
// unless someone else has appended behind them since.
void take_back(int fd, std::size_t written) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st{};
  if (end < static_cast<off_t>(written) || ::fstat(fd, &st) != 0 || st.st_size != end) return;
  (void)::ftruncate(fd, end - static_cast<off_t>(written));
}

// Appends whole lines: a write that comes up short (a full disk, the file size
// limit) takes back what it wrote, so the next append never continues half a
// line. The file is created when missing; its folder is not.
Result append_whole(const fs::path& p, std::string_view lines) {
  auto fd = io::open_regular(p, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return std::unexpected(fd.error());
  if (auto usable = owner_can_use(fd->get()); !usable) return usable;
  return append_whole_to(fd->get(), lines);
}

}  // namespace

Result append_whole_to(int fd, std::string_view lines) {
  std::size_t written = 0;
  while (written < lines.size()) {
    const ssize_t n = ::write(fd, lines.data() + written, lines.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const io::Error err = n < 0 ? io::Error::last_os() : io::Error::os(EIO);
    if (written > 0) take_back(fd, written);
    return std::unexpected(err);
  }
  return {};
}

Result write_atomic(const fs::path& p, std::string_view bytes) {
  if (auto gate = gate::check(p); !gate) return gate;
  if (auto made = make_parent(p); !made) return made;
  sweep_stale_temps(p);

  // Exclusive creation without following links: a name planted at our
  // predictable temporary can never redirect the write; a taken name is skipped.
  fs::path tmp;
  io::Fd fd;
  for (int attempt = 0;; ++attempt) {
    tmp = tmp_path(p);
    fd = io::Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) break;
    if (errno != EEXIST || attempt >= 1000) return std::unexpected(io::Error::last_os());
  }

  auto discard = [&](io::Error err) -> Result {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  };
  if (auto usable = owner_can_use(fd.get()); !usable) return discard(usable.error());
  if (auto written = io::write_all(fd.get(), bytes); !written) return discard(written.error());
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return discard(io::Error::last_os());
  }
  if (::close(fd.release()) != 0 && errno != EINTR) {
    const io::Error err = io::Error::last_os();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    const io::Error err = io::Error::last_os();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return sync_folder(p);
}

Result write_atomic_str(const fs::path& p, std::string_view text) {
  if (!text.empty() && text.back() == '\n') return write_atomic(p, text);
  std::string with_newline;
  with_newline.reserve(text.size() + 1);
  with_newline.append(text);
  with_newline.push_back('\n');
  return write_atomic(p, with_newline);
}

fs::path tmp_path(const fs::path& p) {
  const std::uint64_t n = g_sequence.fetch_add(1, std::memory_order_relaxed);
  const fs::path name = p.filename();
  const std::string base = name.empty() ? std::string("unnamed") : name.native();
  return p.parent_path() / fmt::format("{}.tmp-{}-{}", base, ::getpid(), n);
}

void sweep_stale_temps(const fs::path& p) {
  {
    std::lock_guard guard(g_swept_mutex);
    if (!swept().insert(p).second) return;
  }
  const fs::path name = p.filename();
  if (name.empty()) return;
  // Names are compared as the bytes they are on disk.
  const std::string prefix = name.native() + ".tmp-";
  fs::path folder = p.parent_path();
  if (folder.empty()) folder = ".";

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const auto self = static_cast<std::uint32_t>(::getpid());
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string entry = it->path().filename().native();
    if (!std::string_view(entry).starts_with(prefix)) continue;
    const auto owner = temp_owner(std::string_view(entry).substr(prefix.size()));
    if (!owner || *owner == self) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::int64_t age_ns = (static_cast<std::int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 +
                                (now.tv_nsec - st.st_mtim.tv_nsec);
    if (age_ns < 0) continue;
    if (age_ns >= stale_temp_age_s * 1'000'000'000) ::unlink(it->path().c_str());
  }
}

Result append_line(const fs::path& p, std::string_view record) {
  if (record.find('\n') != std::string_view::npos)
    return std::unexpected(io::Error::make(io::Kind::invalid_input, "a JSONL record cannot contain a newline"));
  if (auto gate = gate::check(p); !gate) return gate;
  if (auto made = make_parent(p); !made) return made;
  std::string line;
  line.reserve(record.size() + 1);
  line.append(record);
  line.push_back('\n');
  return append_whole(p, line);
}

Result append_lines(const fs::path& p, std::string_view lines) {
  if (auto gate = gate::check(p); !gate) return gate;
  return append_whole(p, lines);
}

std::expected<LineViews, io::Error> read_line_views(const fs::path& p, std::size_t max_bytes) {
  LineViews out;
  if (auto asked = audio::placeholder::ask_first(p, audio::placeholder::reader_limit()); !asked) {
    if (asked.error().is(io::Kind::not_found)) return out;
    return std::unexpected(asked.error());
  }
  auto text = io::read_all(p, max_bytes);
  if (!text) {
    if (text.error().is(io::Kind::not_found)) return out;
    return std::unexpected(text.error());
  }
  return line_views_of(std::move(*text));
}

namespace {

// A piece of a JSON Lines file at a time: the buffer stays in the cache while
// its lines are read, where a whole long transcript would not.
constexpr std::size_t kPiece = 256 * 1024;

// One line as line_views_of cuts it. False when `take` refuses it.
bool hand_over(std::string_view line, bool ended_by_newline, const std::function<bool(std::string_view)>& take) {
  const auto record = record_line(line, ended_by_newline);
  return !record || take(*record);
}

}  // namespace

std::expected<bool, io::Error> each_line(const fs::path& p, std::size_t max_bytes, std::size_t padding,
                                         const std::function<void(std::uint64_t)>& size,
                                         const std::function<bool(std::string_view)>& take) {
  if (auto asked = audio::placeholder::ask_first(p, audio::placeholder::reader_limit()); !asked) {
    if (asked.error().is(io::Kind::not_found)) return true;
    return std::unexpected(asked.error());
  }
  auto fd = io::open_regular(p, O_RDONLY);
  if (!fd) {
    if (fd.error().is(io::Kind::not_found)) return true;
    return std::unexpected(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(io::Error::last_os());
  const auto length = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
  if (length > max_bytes) return std::unexpected(io::too_large(length, max_bytes));
  size(length);

  // Zeroed once, so that the padding past the text read is never garbage.
  std::size_t room = kPiece;
  auto buffer = std::make_unique<char[]>(room + padding);
  std::size_t have = 0;
  std::uint64_t total = 0;
  for (;;) {
    if (have == room) {
      // One line longer than the buffer: room for it, up to a line's cap.
      if (room >= caps::line) return std::unexpected(line_too_long());
      auto larger = std::make_unique<char[]>(2 * room + padding);
      std::memcpy(larger.get(), buffer.get(), have);
      buffer = std::move(larger);
      room *= 2;
    }
    const ssize_t got = ::read(fd->get(), buffer.get() + have, room - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::Error::last_os());
    }
    if (got == 0) break;
    // A file that grows while it is read is held to the same limit.
    total += static_cast<std::uint64_t>(got);
    if (total > max_bytes)
      return std::unexpected(io::grown_too_large(max_bytes));
    const std::size_t scanned = have;
    have += static_cast<std::size_t>(got);
    // Every whole line in the buffer; the rest moves to its front.
    std::string_view text(buffer.get(), have);
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n', scanned); nl != std::string_view::npos; nl = text.find('\n', start)) {
      if (!hand_over(text.substr(start, nl - start), true, take)) return false;
      start = nl + 1;
    }
    std::memmove(buffer.get(), buffer.get() + start, have - start);
    have -= start;
  }
  // A last line without its newline.
  if (have > 0 && !hand_over(std::string_view(buffer.get(), have), false, take)) return false;
  return true;
}

io::Error line_too_long() {
  return io::Error::make(io::Kind::too_large, fmt::format("a line of more than {} bytes", caps::line));
}

std::expected<LineViews, io::Error> line_views_of(std::string text) {
  if (!utf8::valid(text)) return std::unexpected(io::Error::make(io::Kind::invalid_data, "stream did not contain valid UTF-8"));

  LineViews out;
  out.text = std::move(text);
  std::string_view rest(out.text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (const auto record = record_line(line, nl != std::string_view::npos))
      out.places.emplace_back(static_cast<std::size_t>(record->data() - out.text.data()), record->size());
  }
  return out;
}

std::expected<std::vector<std::string>, io::Error> read_lines(const fs::path& p, std::size_t max_bytes) {
  auto views = read_line_views(p, max_bytes);
  if (!views) return std::unexpected(views.error());
  std::vector<std::string> lines;
  lines.reserve(views->size());
  for (std::size_t i = 0; i < views->size(); ++i) lines.emplace_back(views->line(i));
  return lines;
}

std::expected<FileLock, io::Error> FileLock::take(const fs::path& lock_file) {
  if (auto gate = gate::check(lock_file); !gate) return std::unexpected(gate.error());
  auto fd = io::open_regular(lock_file, O_RDWR | O_CREAT);
  if (!fd) return std::unexpected(fd.error());
  if (auto usable = owner_can_use(fd->get()); !usable) return std::unexpected(usable.error());
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(io::Error::last_os());
  }
  return FileLock(std::move(*fd));
}

FileLock::~FileLock() {
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

}  // namespace core::contract::atomic
