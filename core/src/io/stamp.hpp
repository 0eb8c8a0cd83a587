#pragma once
// What stat says of a file, enough to tell whether the file at a path is still
// the one seen before: the same inode, size and change times. A missing file's
// stamp says only that it is missing.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <optional>

namespace core::io {

struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static Stamp of(const struct stat& st);
  bool operator==(const Stamp& o) const;
};

// What the path holds now; nothing when stat cannot tell.
std::optional<Stamp> stamp_at(const std::filesystem::path& p);

// Whether the file's change times lie far enough in the past that a later
// change will show in them (some file systems stamp to the second, some to two).
bool settled(const struct stat& st);

}  // namespace core::io
