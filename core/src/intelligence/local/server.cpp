#include "intelligence/local/server.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace core::intelligence::local::server {

std::filesystem::path lock_path(const std::filesystem::path& app_data) { return app_data / "run" / "local-model.lock"; }

Held::Taken Held::try_take(const std::filesystem::path& app_data) {
  const auto path = lock_path(app_data);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return io::Error::os(ec.value(), path.parent_path().string());
  io::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return io::Error::last_os(path.string());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EINTR) return Busy{};
    return io::Error::last_os(path.string());
  }
  return Held(std::move(fd));
}

}  // namespace core::intelligence::local::server
