#include "contract/relocate/app_data.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "contract/atomic.hpp"
#include "contract/relocate/copy.hpp"
#include "contract/relocate/targets.hpp"
#include "io/fd.hpp"
#include "platform.hpp"
#include "platform/env.hpp"

namespace core::contract::relocate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view moved_name = platform::moved_from_mark;
// In the old folder once a copy failed: it is used where it is from then on.
constexpr std::string_view stays_name = ".quorvel-stays";
// The staging folder beside the target, and the mark that makes it ours.
constexpr std::string_view staging_name = ".quorvel-moving";
constexpr std::string_view staging_mark = ".quorvel-staging";

bool present(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Makes the missing folders above `folder`; those made, deepest first.
std::vector<fs::path> make_parents(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path at = folder.parent_path(); !at.empty() && at != at.parent_path() && !present(at); at = at.parent_path())
    missing.push_back(at);
  std::vector<fs::path> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) break;
    made.insert(made.begin(), *it);
  }
  return made;
}

void remove_empty(const std::vector<fs::path>& folders) {
  for (const fs::path& f : folders) ::rmdir(f.c_str());
}

std::optional<std::string> link_text(const fs::path& p) {
  std::error_code ec;
  fs::path target = fs::read_symlink(p, ec);
  if (ec) return std::nullopt;
  return target.string();
}

// Whether another process has its working folder or an open file inside `folder`.
bool opened_inside(const fs::path& folder) {
  const std::string whole = folder.lexically_normal().string();
  const std::string prefix = whole + "/";
  auto inside = [&](const std::optional<std::string>& t) { return t && (*t == whole || t->starts_with(prefix)); };
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  const auto me = platform::pid_in_name(std::to_string(::getpid()));
  bool found = false;
  while (!found) {
    const dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    const auto pid = platform::pid_in_name(e->d_name);
    if (!pid || pid == me) continue;
    const fs::path base = fs::path("/proc") / e->d_name;
    if (inside(link_text(base / "cwd"))) {
      found = true;
      break;
    }
    std::error_code ec;
    for (fs::directory_iterator it(base / "fd", ec), end; !ec && it != end; it.increment(ec))
      if (inside(link_text(it->path()))) {
        found = true;
        break;
      }
  }
  ::closedir(proc);
  return found;
}

// Copies the folder's contents into `to`, each file read back.
std::expected<void, io::Error> copy_contents(const fs::path& from, const fs::path& to) {
  std::vector<Walked> walked;
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
    walk(from, it->path(), [&](const Walked& w) { walked.push_back(w); });
  if (ec) return std::unexpected(io::Error::os(ec.value(), "list " + from.string()));
  for (const Walked& w : walked) {
    const fs::path dst = to / w.rel;
    if (std::holds_alternative<Folder>(w.kind)) {
      if (auto made = ensure_dirs(to, w.rel); !made) return std::unexpected(made.error());
      continue;
    }
    if (auto made = ensure_dirs(to, w.rel.parent_path()); !made) return std::unexpected(made.error());
    if (const auto* file = std::get_if<File>(&w.kind)) {
      if (auto copied = copy_file(from / w.rel, dst, *file); !copied) return std::unexpected(copied.error());
      auto same = same_contents(from / w.rel, dst);
      if (!same) return std::unexpected(same.error());
      if (!*same) return std::unexpected(io::Error::make(io::Kind::other, "the copy does not read back the same: " + dst.string()));
    } else if (::symlink(std::get<Link>(w.kind).target.c_str(), dst.c_str()) != 0) {
      return std::unexpected(io::Error::last_os("symlink " + dst.string()));
    }
  }
  return {};
}

AppDataSettled stays(io::Error e) { return {AppDataMove::stays, std::move(e)}; }

// Across file systems: a staging folder beside the target, renamed onto it
// once complete; the old folder goes only after.
AppDataSettled copy_across(const fs::path& from, const fs::path& to, const std::vector<fs::path>& made) {
  const fs::path staging = to.parent_path() / staging_name;
  std::error_code ec;
  if (present(staging)) {
    // A copy cut off earlier; a folder of that name without our mark is not ours to remove.
    if (!present(staging / staging_mark)) return stays(io::Error::make(io::Kind::busy, "in the way: " + staging.string()));
    fs::remove_all(staging, ec);
  }
  auto fail = [&](io::Error e) {
    fs::remove_all(staging, ec);
    remove_empty(made);
    (void)atomic::write_atomic_str(from / stays_name, e.message() + "\n");
    return stays(std::move(e));
  };
  if (::mkdir(staging.c_str(), 0700) != 0) return fail(io::Error::last_os("mkdir " + staging.string()));
  if (auto marked = atomic::write_atomic_str(staging / staging_mark, ""); !marked) return fail(marked.error());
  if (auto copied = copy_contents(from, staging); !copied) return fail(copied.error());
  if (auto noted = atomic::write_atomic_str(staging / moved_name, from.string() + "\n"); !noted) return fail(noted.error());
  if (::rename(staging.c_str(), to.c_str()) != 0) return fail(io::Error::last_os("rename " + to.string()));
  ::unlink((to / staging_mark).c_str());
  // From here the new folder is the one in use; a kill before the old one is
  // gone leaves the mark, and the next start removes it.
  fs::remove_all(from, ec);
  if (!ec) {
    ::unlink((to / moved_name).c_str());
    remove_earlier_parents();
  }
  return {AppDataMove::copied, std::nullopt};
}

}  // namespace

AppDataSettled settle_app_data() {
  if (platform::env_text("QUORVEL_APP_DATA")) return {};
  const fs::path to = platform::default_app_data_dir();
  const fs::path from = platform::legacy_app_data_dir();
  if (!to.is_absolute() || !from.is_absolute()) return {};
  // Most starts end here: there is no earlier folder.
  const int fd = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  const io::Fd old(fd);
  if (lies_within(from, to) || lies_within(to, from)) return {};
  // One start moves it; any other waits here and finds it done.
  while (::flock(old.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  std::error_code ec;
  if (present(to / moved_name)) {
    // The old folder of a copy that was cut off before it was removed.
    ::unlink((to / staging_mark).c_str());
    fs::remove_all(from, ec);
    if (ec) return {};
    ::unlink((to / moved_name).c_str());
    remove_earlier_parents();
    return {AppDataMove::cleared, std::nullopt};
  }
  switch (platform::new_place(to)) {
    case platform::NewPlace::own: return {AppDataMove::beside, std::nullopt};
    case platform::NewPlace::in_the_way:
      return {AppDataMove::stays, io::Error::make(io::Kind::already_exists, "in the way: " + to.string())};
    case platform::NewPlace::vacant:
    case platform::NewPlace::free: break;
  }
  if (present(from / stays_name)) return {AppDataMove::stays, std::nullopt};
  // A recorder of an earlier version still writing there keeps it there for now.
  if (opened_inside(from)) return {AppDataMove::in_use, std::nullopt};
  // An empty folder is replaced by the rename itself; a link to nothing goes first.
  struct stat st{};
  if (::lstat(to.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(to.c_str()) != 0)
    return stays(io::Error::last_os("unlink " + to.string()));
  const auto made = make_parents(to);
  if (::rename(from.c_str(), to.c_str()) == 0) {
    remove_earlier_parents();
    return {AppDataMove::renamed, std::nullopt};
  }
  if (errno != EXDEV) {
    io::Error e = io::Error::last_os("rename " + from.string());
    remove_empty(made);
    return stays(std::move(e));
  }
  return copy_across(from, to, made);
}

void remove_earlier_parents() {
  const fs::path earlier = platform::legacy_app_data_dir();
  if (!earlier.is_absolute()) return;
  ::rmdir(earlier.parent_path().c_str());
  ::rmdir(earlier.parent_path().parent_path().c_str());
}

}  // namespace core::contract::relocate
