#include "io/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

Error too_large(std::uint64_t size, std::size_t max_bytes) {
  return Error::make(Kind::too_large, fmt::format("file of {} bytes is larger than {}", size, max_bytes));
}

Error grown_too_large(std::size_t max_bytes) {
  return Error::make(Kind::too_large, fmt::format("file is larger than {} bytes", max_bytes));
}

std::expected<std::string, Error> read_rest(int fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::last_os());
  const auto size = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
  if (size > max_bytes) return std::unexpected(too_large(size, max_bytes));
  // Read straight into the string, with a byte to spare so that the end of a
  // file of the size seen shows in the same call; a file that grows while it
  // is read goes on in larger steps, held to the limit as well. The string is
  // never filled first: a long meeting's records are megabytes, written once.
  std::string text;
  std::size_t have = 0;
  int failed = 0;
  bool ended = false;
  for (std::size_t room = size + 1 + zeroed_after; !ended; room = text.size() * 2) {
    text.resize_and_overwrite(room, [&](char* buffer, std::size_t n) {
      while (have < n && have <= max_bytes) {
        const ssize_t got = ::read(fd, buffer + have, n - have);
        if (got < 0) {
          if (errno == EINTR) continue;
          failed = errno;
          return have;
        }
        if (got == 0) {
          ended = true;
          return have;
        }
        have += static_cast<std::size_t>(got);
      }
      return have;
    });
    if (failed != 0) return std::unexpected(Error::os(failed));
    if (have > max_bytes)
      return std::unexpected(grown_too_large(max_bytes));
  }
  // The zeros past the end, as a rule within the room read into already.
  text.resize_and_overwrite(have + zeroed_after, [&](char* buffer, std::size_t) {
    std::memset(buffer + have, 0, zeroed_after);
    return have;
  });
  return text;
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
