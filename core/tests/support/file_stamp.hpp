#pragma once
// A file's modification time to the nanosecond and its inode: both move with
// any rewrite, so an unchanged stamp shows the file was left alone.
#include <sys/stat.h>

#include <filesystem>
#include <utility>

namespace test_support {

using FileStamp = std::pair<timespec, ino_t>;

inline FileStamp stamp(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {st.st_mtim, st.st_ino};
}

inline bool same_stamp(const FileStamp& a, const FileStamp& b) {
  return a.first.tv_sec == b.first.tv_sec && a.first.tv_nsec == b.first.tv_nsec && a.second == b.second;
}

}  // namespace test_support
