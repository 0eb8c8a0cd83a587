/*
 * Carries the protocol's lines over Unix stream sockets. A Listener binds a path, accepts
 * connections of the same user and removes its socket file when destroyed. On the other side, send
 * and hearing get a path from locate and connect to it: send_to exchanges one request for one
 * reply, while hearing_at reads a run of lines until words arrive or time is up. Descriptors from
 * connect_to and accept belong to the caller, who must close them.
 */
#include "socket/unix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "json/strict.hpp"
#include "log/machine.hpp"
#include "platform.hpp"

namespace quorvel::socket::unix {

namespace fs = std::filesystem;
using core::io::Error;
using core::log::Cause;
using Clock = std::chrono::steady_clock;

namespace {

inline constexpr std::size_t line_cap = 65536;  // a longer line is not a line of this protocol

std::optional<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The second test leaves room for the terminating null, which the copy below takes along with
  // its + 1.
  if (path.native().size() > longest_path || path.native().size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

bool temporary_form(std::string_view name) {
  // The 29 characters are 8 of prefix, 16 of hash and 5 of suffix. This must follow the names
  // built by path_in and open_private; capitals are refused because hashed_name writes lowercase.
  if (name.size() != 29 || !name.starts_with("quorvel-") || !name.ends_with(".sock")) return false;
  for (char c : name.substr(8, 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A connection to `path`: the descriptor, or the errno of the failure.
[[nodiscard]]
std::expected<int, int> connect_to(const fs::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(ENAMETOOLONG);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // Saved first, since close may change errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

// Splits a stream into lines, holding bytes read past a newline for the next call. A connection
// that sends several lines therefore needs one reader throughout, as in hearing_at.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next(bool* closed) {
    // Becomes true only when the peer ended the stream with nothing left over; errors, timeouts
    // and overlong lines leave it false.
    if (closed) *closed = false;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return line;
      }
      // Tested only while no newline is buffered, so the buffer can reach 65536 + 8192 bytes, and
      // a line completed by that last chunk is still returned.
      if (buf_.size() > line_cap) return std::nullopt;
      char chunk[8192];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) {
        if (buf_.empty()) {
          if (closed) *closed = true;
          return std::nullopt;
        }
        // Text cut off by the end of the stream is handed out as a line without its newline; the
        // next call then reports the close.
        return std::exchange(buf_, {});
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace

void set_limits(int fd, std::optional<std::chrono::milliseconds> read, std::optional<std::chrono::milliseconds> write) {
  auto set = [fd](int option, std::chrono::milliseconds limit) {
    // Split into seconds and microseconds: 1500 ms becomes 1 and 500000. A limit of zero means no
    // time limit at all to the system, so a caller counting down must stop before it gets there.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
  };
  if (read) set(SO_RCVTIMEO, *read);
  if (write) set(SO_SNDTIMEO, *write);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL makes a peer that has gone away an EPIPE error instead of a signal that would
    // end the process. A send may take only part of the text, hence the loop; on false, errno
    // still tells why.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whatever arrived after the first newline is lost with the reader, so this suits connections that
// carry a single line each way.
std::optional<std::string> read_line(int fd, bool* closed) {
  LineReader reader(fd);
  return reader.next(closed);
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  // If the peer's identity can't be read, it counts as another user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return false;
  return peer.uid == ::geteuid();
}

void sweep_stale(const fs::path& folder, const fs::path& keep) { sweep_refused(folder, keep, temporary_form); }

void sweep_refused(const fs::path& folder, const fs::path& keep, const std::function<bool(std::string_view)>& ours) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const auto now = std::chrono::system_clock::now();
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    const fs::path entry = folder / e->d_name;
    // `keep` is compared as a path, not as a file, so it must be spelled with the same folder
    // prefix.
    if (entry == keep || name == "." || name == ".." || !ours(name)) continue;
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    // A socket refuses connections between bind and listen too, so one younger than 60 seconds may
    // just be starting. A time in the future tells no age and is passed over.
    if (mtime > now || now - mtime < std::chrono::seconds(60)) continue;
    auto fd = connect_to(entry);
    // A connection proves that someone listens. Only a refusal gets the file removed; other
    // errors, such as a lack of permission, leave it alone.
    if (fd) {
      ::close(*fd);
    } else if (fd.error() == ECONNREFUSED) {
      ::unlink(entry.c_str());
    }
  }
  ::closedir(dir);
}

namespace {

[[nodiscard]]
std::expected<int, Error> bind_listen(const fs::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(Error::make(core::io::Kind::invalid_input, "socket path too long: " + path.string()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::last_os("socket"));
  auto fail = [fd](const char* step) {
    // The error is taken from errno before close can change it.
    Error err = Error::last_os(step);
    ::close(fd);
    return std::unexpected(std::move(err));
  };
  // The folder is private already; the socket's own mode closes the last gap.
  const mode_t old = ::umask(077);
  // The umask belongs to the whole process, so it is narrowed for this call alone and put back
  // before the result is looked at.
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old);
  if (bound != 0) return fail("bind");
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
  // With a listener that doesn't block, accept can return nothing when no connection is waiting.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return fail("fcntl");
  return fd;
}

}  // namespace

// Binds at a path already agreed on. An existing file there is removed first, because bind fails
// on a name that exists; that happens without asking whether it is in use, so the caller must know
// that no other listener serves the path.
std::expected<Listener, Error> Listener::open_at(const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(Error::os(ec.value(), "create " + folder.string()));
    // Our own run folder is made private; a runtime folder of the system already is.
    if (!private_folder(folder)) {
      struct stat st{};
      // A link, or a folder of another user, is refused; this user's own folder with too wide a
      // mode, such as 0755, is narrowed below.
      if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(Error::make(core::io::Kind::permission_denied, "not a private folder: " + folder.string()));
      if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(Error::last_os("chmod " + folder.string()));
    }
  }
  if (temporary_form(path.filename().string())) sweep_stale(folder, path);
  ::unlink(path.c_str());
  auto fd = bind_listen(path);
  if (!fd) return std::unexpected(fd.error());
  return Listener(path, *fd, std::nullopt);
}

std::expected<Listener, Error> Listener::open_private(std::string_view id) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string pattern = (tmp / "quorvel-XXXXXX").string();
  // mkdtemp writes the chosen name into `pattern` itself, so the folder is read from it only
  // afterwards.
  if (!::mkdtemp(pattern.data())) return std::unexpected(Error::last_os("mkdtemp"));
  const fs::path folder = pattern;
  if (!private_folder(folder)) {
    ::rmdir(folder.c_str());
    return std::unexpected(Error::make(core::io::Kind::permission_denied, "not a private folder: " + folder.string()));
  }
  // locate accepts a published path only with this very name, so the two must change together.
  const fs::path path = folder / ("quorvel-" + hashed_name(id) + ".sock");
  auto fd = bind_listen(path);
  if (!fd) {
    ::rmdir(folder.c_str());
    return std::unexpected(fd.error());
  }
  return Listener(path, *fd, folder);
}

Listener::Listener(Listener&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), own_folder_(std::move(other.own_folder_)) {
  // A moved-from optional still holds a value, so it is emptied by hand.
  other.own_folder_.reset();
}

Listener::~Listener() {
  // A descriptor of -1 marks a moved-from listener, whose file now belongs to another object.
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  // Comes after the unlink, since rmdir removes only an empty folder.
  if (own_folder_) ::rmdir(own_folder_->c_str());
}

// Gives nothing both when no connection is waiting and when accept fails. Connections of other
// users are closed and passed over, so they don't end the search for the next one.
std::optional<int> Listener::accept() const {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Another user may not steer this user's recording.
    if (!same_user(fd)) {
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
}

namespace {

Cause socket_cause(std::string_view step, int err) {
  // Names are wrapped from the inside out, so the codes read "socket", then the step; send_to
  // relies on that order to recognise a failed connect.
  Cause c = Cause::io(Error::os(err));
  c.within(step).within("socket");
  return c;
}

}  // namespace

Sent send_to(const fs::path& path, const Request& request, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  // Stays as the result when a line arrives that is no reply: the caller sees a refusal, while
  // json_cause keeps the details for the log.
  Sent result = Reply::refused(unreadable_request);
  std::optional<Cause> json_cause;
  auto conn = connect_to(path);
  if (!conn) {
    result = socket_cause("connect", conn.error());
  } else {
    const int fd = *conn;
    // The limit holds for each single send or read, not for the exchange as a whole.
    set_limits(fd, limit, limit);
    if (!write_all(fd, encode(request))) {
      result = socket_cause("write", errno);
    } else {
      bool closed = false;
      // An overlong line fails without setting errno; cleared here, it shows as 0 and is reported
      // as EIO below instead of some older error.
      errno = 0;
      auto line = read_line(fd, &closed);
      if (!line) {
        if (closed) {
          Cause c = Cause::make("closed");
          c.within("read").within("socket");
          result = c;
        } else {
          result = socket_cause("read", errno == 0 ? EIO : errno);
        }
      } else if (auto reply = parse_reply(*line)) {
        result = *reply;
      } else {
        // Parsed again only to tell broken JSON from sound JSON of the wrong shape.
        auto parsed = core::json::parse(trimmed(*line));
        Cause c = parsed ? Cause::make("not_a_reply") : Cause::json(parsed.error());
        c.within("socket");
        json_cause = c;
      }
    }
    ::close(fd);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  const Cause* cause = std::get_if<Cause>(&result);
  if (!cause && json_cause) cause = &*json_cause;
  core::log::Fields fields;
  if (cause)
    for (auto& f : cause->fields()) fields.push_back(std::move(f));
  fields.emplace_back("took_ms", core::log::Value::ms(static_cast<std::uint64_t>(took)));
  core::log::machine::debug("socket", "send", fields);
  // A failed connect is kept out of the warnings and appears only in the debug entry; the other
  // causes are warned about as well.
  const bool gone = cause && cause->codes().size() >= 2 && cause->codes()[0] == "socket" && cause->codes()[1] == "connect";
  if (cause && !gone) core::log::machine::warn("socket", "no_answer", cause->fields());
  return result;
}

std::optional<fs::path> locate(std::string_view id, const std::optional<std::string>& published) {
  // The published path counts only when path_in finds no place, and then its name must match the
  // id and its folder must be private.
  if (auto p = path_in(core::platform::app_data_dir(), id)) return p;
  if (!published) return std::nullopt;
  const fs::path p = *published;
  if (p.filename() != "quorvel-" + hashed_name(id) + ".sock" || !private_folder(p.parent_path())) return std::nullopt;
  return p;
}

Sent send(std::string_view id, const Request& request, std::chrono::milliseconds limit,
          const std::optional<std::string>& published) {
  auto path = locate(id, published);
  // Looks to the caller like a connect to a missing file.
  if (!path) return socket_cause("connect", ENOENT);
  return send_to(*path, request, limit);
}

// Words means a line with text that isn't blank arrived; Silent, that the stream was accepted but
// ended or ran out of time first; NoAnswer, that there was no connection, no ok at the start, or a
// later line that isn't JSON.
Hearing hearing_at(const fs::path& path, std::chrono::milliseconds limit) {
  auto conn = connect_to(path);
  if (!conn) return Hearing::NoAnswer;
  const int fd = *conn;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // One deadline covers all the reads: of a limit of 2000 ms with 1400 gone, the next read gets
  // 600.
  const auto deadline = Clock::now() + limit;
  set_limits(fd, std::nullopt, limit);
  if (!write_all(fd, encode(Request::preview()))) return Hearing::NoAnswer;
  LineReader reader(fd);
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
  if (left().count() <= 0) return Hearing::NoAnswer;
  set_limits(fd, left(), std::nullopt);
  auto first = reader.next(nullptr);
  if (!first) return Hearing::NoAnswer;
  auto head = core::json::parse(trimmed(*first));
  if (!head || !head->is_object() || !head->contains("ok") || (*head)["ok"] != true) return Hearing::NoAnswer;
  for (;;) {
    // Must come before the limit is set, because a remainder of zero would let the read wait
    // forever.
    if (left().count() <= 0) return Hearing::Silent;
    set_limits(fd, left(), std::nullopt);
    auto line = reader.next(nullptr);
    if (!line) return Hearing::Silent;
    auto j = core::json::parse(trimmed(*line));
    if (!j) return Hearing::NoAnswer;
    // Lines that aren't objects, or whose text is missing or blank, are skipped and the wait goes
    // on.
    if (j->is_object()) {
      auto text = j->find("text");
      if (text != j->end() && text->is_string() && !trimmed(text->get<std::string>()).empty()) return Hearing::Words;
    }
  }
}

Hearing hearing(std::string_view id, std::chrono::milliseconds limit, const std::optional<std::string>& published) {
  auto path = locate(id, published);
  if (!path) return Hearing::NoAnswer;
  return hearing_at(*path, limit);
}

}  // namespace quorvel::socket::unix
