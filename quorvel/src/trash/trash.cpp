#include "trash/trash.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform.hpp"
#include "platform/env.hpp"
#include "text/utf8.hpp"

namespace quorvel::trash {

namespace fs = std::filesystem;
using core::io::Error;
using core::io::Kind;

namespace {

// Takes `to` only when nothing lies there: two movers never replace each other.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

std::string local_time(const char* format, bool millis) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::string out(buf, std::strftime(buf, sizeof buf, format, &tm));
  if (millis) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char part[8];
    std::snprintf(part, sizeof part, "-%03d", static_cast<int>(ms));
    out += part;
  }
  return out;
}

// The last component of the path, trailing separators aside; empty for a root or "..".
std::string name_of(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::string name = fs::path(text).filename().string();
  return name == "." || name == ".." || name == "/" ? std::string() : name;
}

// The candidate names of a taken name: "stem<suffix> 2.ext", "stem<suffix> 3.ext", ...
std::string numbered(const std::string& name, const std::string& suffix, int n) {
  const fs::path p(name);
  std::string out = core::text::utf8::replaced(p.stem().string()) + suffix;
  if (n > 1) out += " " + std::to_string(n);
  return out + p.extension().string();
}

// ---- the chosen folder ----

[[nodiscard]]
std::expected<fs::path, Error> into_folder(const fs::path& path, const std::string& name, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error::os(ec.value(), "cannot create " + dir.string()));
  fs::path target = dir / name;
  int err = rename_no_replace(path, target);
  // The time is taken once: every candidate carries the same one.
  const std::string time = " " + local_time("%H-%M-%S", true);
  for (int n = 1; err == EEXIST; ++n) {
    target = dir / numbered(name, time, n);
    err = rename_no_replace(path, target);
  }
  if (err) return std::unexpected(Error::os(err, "cannot move " + path.string() + " to " + target.string()));
  return target;
}

// ---- the user's Trash ----

std::string percent_encoded(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

fs::path home_trash() {
  if (const auto data = core::platform::env_text("XDG_DATA_HOME"); data && data->starts_with('/'))
    return fs::path(*data) / "Trash";
  return core::platform::home_dir() / ".local" / "share" / "Trash";
}

// The device of the nearest folder of `path` that exists.
dev_t device_of(fs::path path) {
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0 && path.has_relative_path()) path = path.parent_path();
  return st.st_dev;
}

struct Place {
  fs::path trash;        // holding files/ and info/
  fs::path relative_to;  // the top folder the info's Path is written under; empty for absolute
};

// The home Trash for the home file system; else the top folder's own
// .Trash-$uid, made by us and ours alone.
[[nodiscard]]
std::expected<Place, Error> place_for(const fs::path& original, dev_t dev) {
  const fs::path home = home_trash();
  if (device_of(home) == dev) return Place{home, {}};
  fs::path top = original.parent_path();
  for (struct stat st {}; top.has_relative_path(); top = top.parent_path()) {
    if (::stat(top.parent_path().c_str(), &st) != 0 || st.st_dev != dev) break;
  }
  const fs::path trash = top / (".Trash-" + std::to_string(::getuid()));
  if (::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(Error::last_os("cannot create " + trash.string()));
  struct stat st {};
  if (::lstat(trash.c_str(), &st) != 0) return std::unexpected(Error::last_os("cannot read " + trash.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return std::unexpected(Error::make(Kind::permission_denied, trash.string() + " is not a Trash folder of this user"));
  return Place{trash, top};
}

// The info file, made with O_EXCL so that the name is ours; EEXIST when taken.
int claim_info(const fs::path& info, const std::string& text) {
  const int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = errno;
  if (err) ::unlink(info.c_str());
  return err;
}

[[nodiscard]]
std::expected<fs::path, Error> into_user_trash(const fs::path& path, const std::string& name, dev_t dev) {
  if (!core::text::utf8::valid(path.string())) return std::unexpected(Error::make(Kind::invalid_input, "a path that is not UTF-8"));
  std::error_code ec;
  // Where it came from, for the desktop's "restore": the real folder it lay in.
  fs::path folder = fs::absolute(path, ec).parent_path();
  if (auto real = fs::weakly_canonical(folder, ec); !ec) folder = real;
  const fs::path original = folder / name;
  auto place = place_for(original, dev);
  if (!place) return std::unexpected(place.error());
  const fs::path files = place->trash / "files", infos = place->trash / "info";
  if (fs::create_directories(place->trash.parent_path(), ec); ec)
    return std::unexpected(Error::os(ec.value(), "cannot create " + place->trash.parent_path().string()));
  for (const fs::path& d : {place->trash, files, infos}) {
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(Error::last_os("cannot create " + d.string()));
  }
  const std::string shown = place->relative_to.empty() ? original.string() : original.lexically_relative(place->relative_to).string();
  const std::string text = "[Trash Info]\nPath=" + percent_encoded(shown) + "\nDeletionDate=" + local_time("%Y-%m-%dT%H:%M:%S", false) + "\n";
  for (int n = 1;; ++n) {
    const std::string entry = n == 1 ? name : numbered(name, "", n);
    const fs::path info = infos / (entry + ".trashinfo"), target = files / entry;
    const int claimed = claim_info(info, text);
    if (claimed == EEXIST) continue;
    if (claimed) return std::unexpected(Error::os(claimed, "cannot write " + info.string()));
    const int err = rename_no_replace(path, target);
    if (err == 0) return target;
    ::unlink(info.c_str());
    // A stale entry without its info file: leave it, take the next name.
    if (err != EEXIST) return std::unexpected(Error::os(err, "cannot move " + path.string() + " to the Trash"));
  }
}

}  // namespace

std::expected<fs::path, Error> move_to_trash(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(Error::last_os("cannot read " + path.string()));
  const std::string name = name_of(path);
  if (name.empty()) return std::unexpected(Error::make(Kind::invalid_input, "a path with no name"));
  if (const auto dir = core::platform::env_text("QUORVEL_TRASH_DIR")) return into_folder(path, name, *dir);
  return into_user_trash(path, name, st.st_dev);
}

}  // namespace quorvel::trash
