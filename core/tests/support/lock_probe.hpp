#pragma once
// Whether a file's flock is held, asked the way another process would ask.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace test_support {

// Some holder has the flock of this file: probed through a file description
// of our own, so that a lock of this same process counts too.
inline bool held(const std::filesystem::path& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return busy;
}

}  // namespace test_support
