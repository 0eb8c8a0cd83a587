#include "log/machine/rotate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "contract/lock.hpp"
#include "io/file.hpp"

namespace core::log::machine::rotate {

namespace {

constexpr int copies = 4;

std::filesystem::path copy_path(const std::filesystem::path& log, int n) {
  return log.parent_path() / (log.filename().string() + "." + std::to_string(n));
}

}  // namespace

io::Fd if_full(io::Fd file, const std::filesystem::path& log, std::uint64_t limit) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return {};
  if (static_cast<std::uint64_t>(st.st_size) < limit) return file;

  const auto logs = log.parent_path();
  // One try: a process that finds the lock taken writes into the file it has open.
  auto lock = contract::lock::acquire(logs / "rotate.lock", clock::system());
  if (!lock) return file;

  // Another process may have rotated between our open and our lock.
  struct stat now {};
  if (::stat(log.c_str(), &now) == 0 && static_cast<std::uint64_t>(now.st_size) >= limit) {
    // Each step is tried even when the one before failed (a missing copy is normal).
    ::unlink(copy_path(log, copies).c_str());
    for (int n = copies - 1; n >= 1; --n) ::rename(copy_path(log, n).c_str(), copy_path(log, n + 1).c_str());
    ::rename(log.c_str(), copy_path(log, 1).c_str());
  }
  (void)lock->release();

  file.reset();
  auto opened = io::open_regular(log, O_WRONLY | O_APPEND | O_CREAT);
  return opened ? std::move(*opened) : io::Fd();
}

}  // namespace core::log::machine::rotate
