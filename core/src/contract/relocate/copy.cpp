/*
 * Makes folders one level at a time and copies single files so that the final name appears only
 * once the copy is complete. copy_file creates no folders, so the destination's parent must exist
 * first, which ensure_dirs can see to.
 */
#include "contract/relocate/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "io/fd.hpp"
#include "io/file.hpp"

namespace core::contract::relocate {

namespace fs = std::filesystem;

std::expected<void, io::Error> ensure_dirs(const fs::path& base, const fs::path& rel) {
  fs::path at = base;
  for (const fs::path& part : rel) {
    if (part.empty()) continue;
    at /= part;
    struct stat st{};
    // lstat reports a link itself, so even a link to a folder is refused here.
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(io::Error::os(ENOTDIR, "mkdir " + at.string()));
      continue;
    }
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(io::Error::last_os("mkdir " + at.string()));
  }
  return {};
}

std::expected<void, io::Error> copy_file(const fs::path& from, const fs::path& to, const File& seen) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return std::unexpected(io::Error::last_os("open " + from.string()));
  io::Fd source(in);
  struct stat st{};
  // Asks the open descriptor, so type and mode belong to the file being read even if the path is
  // replaced meanwhile.
  if (::fstat(source.get(), &st) != 0) return std::unexpected(io::Error::last_os("stat " + from.string()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io::Error::make(io::Kind::invalid_input, "not a file: " + from.string()));
  fs::path tmp = to;
  tmp += ".quorvel-copy";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0 && errno == EEXIST) {
    ::unlink(tmp.c_str());  // a copy cut off earlier; the name is inside what this move made
    out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (out < 0) return std::unexpected(io::Error::last_os("create " + tmp.string()));
  io::Fd dest(out);
  // Any failure while the temporary is open closes and removes it, leaving an existing destination
  // untouched.
  auto fail = [&](io::Error e) {
    dest.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(source.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io::Error::last_os("read " + from.string()));
    }
    if (n == 0) break;
    if (auto w = io::write_all(dest.get(), std::string_view(buf.data(), static_cast<std::size_t>(n))); !w)
      return fail(w.error());
  }
  // fchmod ignores the umask, and it comes after the last write because writing can clear
  // set-user-ID bits.
  if (::fchmod(dest.get(), st.st_mode & 07777) != 0) return fail(io::Error::last_os("chmod " + tmp.string()));
  if (seen.mtime_ns) {
    struct timespec times[2];
    // Leaves the access time alone. The modification time splits into seconds and the rest:
    // 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(*seen.mtime_ns / 1'000'000'000);
    times[1].tv_nsec = static_cast<long>(*seen.mtime_ns % 1'000'000'000);
    (void)::futimens(dest.get(), times);
  }
  dest.reset();
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    // Saved first, because the unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(io::Error::os(err, "rename " + to.string()));
  }
  return {};
}

}  // namespace core::contract::relocate
