#include "io/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <map>
#include <mutex>

#include "io/file.hpp"

namespace core::io {

namespace {

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static Identity of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct Kept {
  Identity identity;
  std::string text;
};

std::mutex kept_mutex;
std::map<std::string, Kept>& kept() {
  static std::map<std::string, Kept> files;
  return files;
}

// Seconds a change time must lie in the past before a kept text is trusted
// (some file systems stamp to the second, some to two).
constexpr time_t settle_s = 2;

}  // namespace

bool settled(const struct stat& st) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return st.st_mtim.tv_sec + settle_s < now.tv_sec && st.st_ctim.tv_sec + settle_s < now.tv_sec;
}

std::expected<std::string, Error> read_settings(const std::filesystem::path& p) {
  auto fd = open_regular(p, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(Error::last_os());
  const Identity identity = Identity::of(st);
  const std::string key = p.lexically_normal().string();
  {
    std::lock_guard lock(kept_mutex);
    auto it = kept().find(key);
    if (it != kept().end() && it->second.identity == identity) return it->second.text;
  }
  auto text = read_rest(fd->get(), settings_max_bytes);
  if (!text) return std::unexpected(text.error());
  // Kept only when nothing changed it while it was read, and only once its
  // change times are safely past: file systems stamp changes with a coarse
  // clock, so a file rewritten within the same tick would look unchanged.
  struct stat after {};
  if (::fstat(fd->get(), &after) == 0 && Identity::of(after) == identity && settled(after)) {
    std::lock_guard lock(kept_mutex);
    kept()[key] = Kept{identity, *text};
  }
  return text;
}

}  // namespace core::io
