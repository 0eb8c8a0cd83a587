#include "io/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>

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

std::optional<std::string> kept_text(const std::string& key, const Stamp& identity) {
  std::lock_guard lock(kept_mutex);
  auto it = kept().find(key);
  if (it != kept().end() && it->second.identity == identity) return it->second.text;
  return std::nullopt;
}

}  // namespace

std::expected<std::string, Error> read_settings(const std::filesystem::path& p) {
  const std::string key = p.lexically_normal().string();
  // A file kept and still the same is not opened again: one command asks for
  // the same settings at many steps. Only a plain file is vouched for by its
  // own stat; a link is opened and looked at as the file it leads to.
  struct stat seen {};
  if (::lstat(p.c_str(), &seen) == 0 && S_ISREG(seen.st_mode) && settled(seen))
    if (auto text = kept_text(key, Stamp::of(seen))) return *std::move(text);
  auto fd = open_regular(p, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(Error::last_os());
  const Stamp identity = Stamp::of(st);
  if (auto text = kept_text(key, identity)) return *std::move(text);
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
