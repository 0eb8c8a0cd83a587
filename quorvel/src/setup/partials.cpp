/*
 * Finds, lists, measures and removes what dead downloads left in the models folder. scan_partials
 * looks at the top level for staging folders and descends into the other folders for temporary
 * files; both the listing and the sweep start from its result, so what is shown is chosen by the
 * same test as what is removed. File system errors are passed over, never thrown.
 */
#include "setup/partials.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "models/download.hpp"
#include "platform.hpp"

namespace quorvel::setup {

namespace {

namespace fs = std::filesystem;

// The process a leftover's name belongs to, by its last ".tmp-" or ".unpack-".
bool owner_gone(const std::string& name) {
  // The last marker counts, since a model's own name may hold the same text: "a.tmp-b.tmp-412" is
  // read from "412". A name without a readable process id counts as abandoned.
  std::optional<std::uint32_t> pid;
  if (auto at = name.rfind(".tmp-"); at != std::string::npos) {
    pid = core::platform::pid_in_name(std::string_view(name).substr(at + 5));
  } else if (auto un = name.rfind(".unpack-"); un != std::string::npos) {
    pid = core::platform::pid_in_name(std::string_view(name).substr(un + 8));
  }
  return !pid || !core::platform::pid_alive(static_cast<std::int32_t>(*pid));
}

void scan_model_folder(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code tc;
    // The link itself is examined, not its target, so a link is neither followed nor listed and
    // the scan cannot leave the models folder through one.
    const auto type = it->symlink_status(tc).type();
    if (tc) continue;
    const std::string name = it->path().filename().string();
    if (type == fs::file_type::directory) {
      scan_model_folder(it->path(), out);
    } else if (type == fs::file_type::regular) {
      if (core::models::download::is_half_download(name) && owner_gone(name)) out.push_back(it->path());
    }
  }
}

std::uint64_t bytes_under(const fs::path& folder, std::set<std::pair<dev_t, ino_t>>& seen) {
  struct ::stat st{};
  // Here stat does follow links, so each folder's device and inode are noted before descending. A
  // link back to a parent then adds 0 instead of recursing forever.
  if (::stat(folder.c_str(), &st) != 0 || !seen.emplace(st.st_dev, st.st_ino).second) return 0;
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    struct ::stat e{};
    if (::stat(it->path().c_str(), &e) != 0) continue;
    if (S_ISDIR(e.st_mode)) {
      total += bytes_under(it->path(), seen);
    } else {
      total += static_cast<std::uint64_t>(e.st_size);
    }
  }
  return total;
}

}  // namespace

std::vector<fs::path> scan_partials(const fs::path& models_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(models_dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code tc;
    if (it->symlink_status(tc).type() != fs::file_type::directory || tc) continue;
    const std::string name = it->path().filename().string();
    // The archive reader's staging folders and the engine's half downloads.
    if (name.find(".unpack-") != std::string::npos || core::models::download::is_half_download(name)) {
      // A staging folder is taken or left whole; one whose process still runs is not searched
      // either.
      if (owner_gone(name)) out.push_back(it->path());
    } else {
      scan_model_folder(it->path(), out);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> partial_downloads(const fs::path& models_dir) {
  std::vector<std::string> out;
  for (const auto& p : scan_partials(models_dir)) {
    auto rel = p.lexically_relative(models_dir);
    // A path that cannot be put under the models folder is shown in full.
    out.push_back(rel.empty() || *rel.begin() == ".." ? p.string() : rel.string());
  }
  return out;
}

std::uint64_t sweep_partial_downloads(const fs::path& models_dir) {
  std::uint64_t total = 0;
  for (const auto& p : scan_partials(models_dir)) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec) continue;
    std::uint64_t size = 0;
    if (st.type() == fs::file_type::directory) {
      // Measured before removal, as afterwards there is nothing left to measure.
      size = dir_bytes(p);
      fs::remove_all(p, ec);
    } else {
      size = fs::file_size(p, ec);
      // On failure file_size returns the largest value, which would wreck the total. An unknown
      // size counts 0 and the file is still removed.
      if (ec) size = 0;
      ec.clear();
      fs::remove(p, ec);
    }
    // A folder removed only in part adds nothing.
    if (!ec) total += size;
  }
  return total;
}

std::uint64_t dir_bytes(const fs::path& folder) {
  std::set<std::pair<dev_t, ino_t>> seen;
  return bytes_under(folder, seen);
}

}  // namespace quorvel::setup
