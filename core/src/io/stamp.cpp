/*
 * Turns stat results into stamps and compares them, so that a caller can tell a file it saw before
 * from one changed, replaced or missing since.
 */
#include "io/stamp.hpp"

#include <cerrno>

namespace core::io {

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Seconds a change time must lie in the past before a stamp can vouch for the file.
constexpr time_t settle_s = 2;

}  // namespace

Stamp Stamp::of(const struct stat& st) { return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

bool Stamp::operator==(const Stamp& o) const {
  if (exists != o.exists) return false;
  if (!exists) return true;
  return dev == o.dev && ino == o.ino && size == o.size && same_time(mtime, o.mtime) && same_time(ctime, o.ctime);
}

std::optional<Stamp> stamp_at(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return Stamp::of(st);
  if (errno == ENOENT || errno == ENOTDIR) return Stamp{};
  return std::nullopt;
}

// Whole seconds are compared strictly: a change at second 100 is unsettled while the clock reads
// 102 and settled from 103. An unreadable clock counts as unsettled.
bool settled(const struct stat& st) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return st.st_mtim.tv_sec + settle_s < now.tv_sec && st.st_ctim.tv_sec + settle_s < now.tv_sec;
}

}  // namespace core::io
