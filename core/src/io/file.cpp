#include "io/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

namespace core::io {

std::expected<Fd, Error> open_regular(const std::filesystem::path& p, int flags, mode_t mode) {
  int raw;
  do {
    raw = ::open(p.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(Error::last_os());
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::last_os());
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::os(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::make(Kind::unsupported, "not a regular file"));
  if (!(flags & O_NONBLOCK)) {
    const int now = ::fcntl(fd.get(), F_GETFL);
    if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0) return std::unexpected(Error::last_os());
  }
  return fd;
}

std::expected<std::string, Error> read_rest(int fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::last_os());
  const auto size = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
  if (size > max_bytes)
    return std::unexpected(Error::make(Kind::too_large, fmt::format("file of {} bytes is larger than {}", size, max_bytes)));
  std::string text;
  text.reserve(size);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last_os());
    }
    if (n == 0) return text;
    // A file that grows while it is read is held to the limit as well.
    if (static_cast<std::size_t>(n) > max_bytes - text.size())
      return std::unexpected(Error::make(Kind::too_large, fmt::format("file is larger than {} bytes", max_bytes)));
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, Error> read_all(const std::filesystem::path& p) {
  auto fd = open_regular(p, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return read_rest(fd->get());
}

std::expected<std::string, Error> read_all(const std::filesystem::path& p, std::size_t max_bytes) {
  auto fd = open_regular(p, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return read_rest(fd->get(), max_bytes);
}

int write_all_raw(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::expected<void, Error> write_all(int fd, std::string_view bytes) {
  const int err = write_all_raw(fd, bytes);
  if (err == 0) return {};
  return std::unexpected(Error::os(err));
}

}  // namespace core::io
