#include "io/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "io/file.hpp"
#include "io/stamp.hpp"

namespace core::io {

namespace {

struct Kept {
  Stamp identity;
  std::string text;
};

std::mutex kept_mutex;
std::map<std::string, Kept>& kept() {
  static std::map<std::string, Kept> files;
  return files;
}

}  // namespace

std::expected<std::string, Error> read_settings(const std::filesystem::path& p) {
  auto fd = open_regular(p, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(Error::last_os());
  const Stamp identity = Stamp::of(st);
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
  if (::fstat(fd->get(), &after) == 0 && Stamp::of(after) == identity && settled(after)) {
    std::lock_guard lock(kept_mutex);
    kept()[key] = Kept{identity, *text};
  }
  return text;
}

}  // namespace core::io
