#include "lifecycle/trash.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "clock.hpp"
#include "contract/atomic.hpp"
#include "contract/gate.hpp"
#include "platform.hpp"

namespace quorvel::lifecycle {

namespace fs = std::filesystem;

namespace {

// The freedesktop Trash: files/ holds what was moved, info/ where it came from.
fs::path user_trash() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return fs::path(data) / "Trash";
  return core::platform::home_dir() / ".local" / "share" / "Trash";
}

bool own_trash_dir() {
  const char* dir = std::getenv("QUORVEL_TRASH_DIR");
  return dir && *dir;
}

// A name not taken in `dir`: the path's own, else with " 2", " 3", ... after it.
fs::path free_name(const fs::path& dir, const fs::path& path) {
  const std::string name = path.filename().string();
  std::error_code ec;
  fs::path target = dir / name;
  for (int n = 2; fs::symlink_status(target, ec).type() != fs::file_type::not_found; ++n)
    target = dir / (name + " " + std::to_string(n));
  return target;
}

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

}  // namespace

fs::path trash_dir() {
  if (own_trash_dir()) return fs::path(std::getenv("QUORVEL_TRASH_DIR"));
  return user_trash() / "files";
}

std::expected<fs::path, core::io::Error> move_to_trash(const fs::path& path) {
  const fs::path dir = trash_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(core::io::Error::os(ec.value(), "cannot create " + dir.string()));
  const fs::path target = free_name(dir, path);
  if (!own_trash_dir()) {
    // Where it came from, for the desktop's "restore".
    const fs::path info = user_trash() / "info";
    fs::create_directories(info, ec);
    const std::string text = "[Trash Info]\nPath=" + percent_encoded(fs::absolute(path).string()) +
                             "\nDeletionDate=" + core::clock::iso(core::clock::system().now()).substr(0, 19) + "\n";
    (void)core::contract::atomic::write_atomic_str(info / (target.filename().string() + ".trashinfo"), text);
  }
  fs::rename(path, target, ec);
  if (!ec) return target;
  if (ec.value() != EXDEV) return std::unexpected(core::io::Error::os(ec.value(), "cannot move " + path.string()));
  // Another file system: a whole copy first, then the original goes.
  fs::copy(path, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(target, ignored);
    return std::unexpected(core::io::Error::os(ec.value(), "cannot copy " + path.string()));
  }
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(core::io::Error::os(ec.value(), "cannot remove " + path.string()));
  return target;
}

std::expected<void, MoveFailed> move_away(const fs::path& meeting, const std::optional<fs::path>& audio) {
  if (auto allowed = core::contract::gate::check(meeting); !allowed) return std::unexpected(MoveFailed{meeting, allowed.error()});
  if (auto moved = move_to_trash(meeting); !moved) return std::unexpected(MoveFailed{meeting, moved.error()});
  if (audio) {
    std::error_code ec;
    if (fs::exists(*audio, ec))
      if (auto moved = move_to_trash(*audio); !moved) return std::unexpected(MoveFailed{*audio, moved.error()});
  }
  return {};
}

}  // namespace quorvel::lifecycle
