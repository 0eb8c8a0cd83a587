#include "audio/opened.hpp"

#include <fcntl.h>

#include <cerrno>

namespace core::audio::opened {

std::expected<Opened, io::Error> open(const std::filesystem::path& p) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(io::Error::last_os());
  return Opened{p, io::Fd(fd)};
}

}  // namespace core::audio::opened
