/*
 * Turns a bundle into zip bytes and stores such bytes under a dated name in the diagnostics
 * folder. The manifest is built from the bundle's files and becomes the first zip entry. Saving
 * checks free space, picks a name not yet used for that second, writes a hidden partial file and
 * renames it into place. Old packages are pruned after a successful save. Naming, numbering and
 * pruning share one reading of file names, so a change to the name format touches all three.
 */
#include "diagnose/saving.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "contract/render/zone.hpp"
#include "disk.hpp"
#include "io/file.hpp"
#include "io/zip.hpp"

namespace quorvel::diagnose {

namespace fs = std::filesystem;

namespace {

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a Kind is added. Until it is handled, its manifest rows carry an empty reason.
std::string_view why_of(Kind kind) {
  switch (kind) {
    case Kind::logs: return "what Quorvel's processes and commands did on this computer";
    case Kind::hangs: return "where the app was stuck when it stopped responding";
    case Kind::crashes: return "where Quorvel was when it quit unexpectedly";
    case Kind::checks: return "what doctor found, each check's name, result and code";
    case Kind::system: return "the versions and the machine Quorvel runs on";
    case Kind::settings: return "which settings are in effect, without paths or keys";
    case Kind::meetings: return "how a recent meeting was recorded and processed";
  }
  return "";
}

[[nodiscard]]
std::expected<void, core::io::Error> write_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(core::io::Error::last_os(path.string()));
  auto wrote = core::io::write_all(fd, bytes);
  // Flushing before the caller renames the file means a disk error surfaces while the old state is
  // still intact.
  if (wrote && ::fsync(fd) != 0) wrote = std::unexpected(core::io::Error::last_os(path.string()));
  // The close comes first in the condition so that it runs after a failed write too; its own error
  // is kept only when nothing failed earlier.
  if (::close(fd) != 0 && wrote) wrote = std::unexpected(core::io::Error::last_os(path.string()));
  return wrote;
}

}  // namespace

fs::path diagnostics_dir(const fs::path& app_data) { return app_data / "diagnostics"; }

std::string manifest(const Bundle& bundle) {
  Json files = Json::array();
  for (const auto& f : bundle.files) {
    Json row = Json::object();
    row["name"] = f.name;
    row["bytes"] = file_size(f);
    row["kind"] = kind_name(f.kind);
    row["why"] = why_of(f.kind);
    files.push_back(std::move(row));
  }
  Json reports = Json::object();
  reports["looked_in"] = bundle.looked_in;
  reports["found"] = bundle.found;
  Json m = Json::object();
  m["v"] = 1;
  m["made_at"] = bundle.made_at;
  m["crash_reports"] = std::move(reports);
  m["files"] = std::move(files);
  return pretty(m);
}

std::expected<void, core::io::Error> write_zip(Bundle& bundle) {
  // The entries refer to this text, so it has to live until the zip is built.
  const std::string head = manifest(bundle);
  // The joined texts of the files of lines; reserved whole, so the views into them stay valid.
  std::vector<std::string> joined;
  joined.reserve(bundle.files.size());
  std::vector<core::io::zip::Entry> entries{{"manifest.json", head}};
  for (const auto& f : bundle.files) {
    if (const auto* text = std::get_if<Text>(&f.content)) {
      entries.push_back({f.name, *text});
      continue;
    }
    // One slot per file of lines at most, which the reservation covers. If the vector grew, short
    // strings would move and the entries would point at freed memory.
    std::string& all = joined.emplace_back();
    for (const auto& line : std::get<Lines>(f.content)) {
      all += line.text;
      all += '\n';
    }
    entries.push_back({f.name, all});
  }
  auto zipped = core::io::zip::in_memory(entries);
  if (!zipped) return std::unexpected(std::move(zipped.error()));
  // Assigned after success alone, which is what leaves the earlier bytes in place on failure.
  bundle.zip = std::move(*zipped);
  return {};
}

std::pair<std::string, std::uint64_t> bundle_key(std::string_view name) {
  while (name.ends_with(".zip")) name.remove_suffix(4);
  const auto dash = name.rfind('-');
  if (dash != std::string_view::npos) {
    const std::string_view tail = name.substr(dash + 1);
    // The two-digit limit tells a counter from the time: "x-20240501-093000.zip" keeps "093000" in
    // its stem and counts as 1, while "x-20240501-093000-2.zip" gives the same stem and 2.
    if (tail.size() <= 2 && std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::uint64_t n = 0;
      for (char c : tail) n = n * 10 + static_cast<std::uint64_t>(c - '0');
      return {std::string(name.substr(0, dash)), n};
    }
  }
  return {std::string(name), 1};
}

std::optional<std::uint64_t> bundle_number(std::string_view name, std::string_view stem) {
  if (!name.ends_with(".zip")) return std::nullopt;
  auto [s, n] = bundle_key(name);
  if (s != stem) return std::nullopt;
  return n;
}

void prune(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> names = folder_names(folder);
  // Hidden partial files start with a dot and end in ".part", so another save in progress is left
  // alone.
  std::erase_if(names, [&](const std::string& n) { return !n.starts_with(prefix) || !n.ends_with(".zip"); });
  if (names.size() < 4) return;
  // Stems hold date and time from largest to smallest unit, so text order is order of time. The
  // counter is compared as a number, which puts 10 after 9.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return bundle_key(a) < bundle_key(b); });
  // Adding on the left avoids unsigned wrap-around. With five names, indexes 0 and 1 are removed.
  for (std::size_t i = 0; i + 3 < names.size(); ++i) {
    std::error_code ec;
    fs::remove(folder / names[i], ec);
  }
}

std::expected<fs::path, core::io::Error> save_bundle(const fs::path& app_data, std::string_view zip,
                                                     std::string_view prefix, const core::clock::Clock& clock,
                                                     FreeBytes free_bytes) {
  const fs::path folder = diagnostics_dir(app_data);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(core::io::Error::os(ec.value(), folder.string()));
  const auto free = (free_bytes ? free_bytes : &core::disk::free_bytes)(folder);
  // When the free space cannot be determined the save goes ahead, and a full disk then shows up as
  // a write error.
  if (free && *free < zip.size())
    return std::unexpected(core::io::Error::make(
        core::io::Kind::storage_full,
        fmt::format("{}: {} bytes free, {} needed", folder.string(), *free, zip.size())));

  // Whole seconds are needed because the date library prints a fraction for %S when the time is
  // finer than that.
  const auto now = std::chrono::floor<std::chrono::seconds>(clock.now());
  const std::string time_text = date::format("%Y%m%d-%H%M%S", core::contract::render::local_zone().wall(now));
  const std::string stem = std::string(prefix) + time_text;
  // A plain "stem.zip" counts as 1, so a second save within the same second becomes "stem-2.zip".
  // Taking the largest number plus one avoids reusing a gap left by a removed package.
  std::optional<std::uint64_t> largest;
  for (const auto& n : folder_names(folder))
    if (auto number = bundle_number(n, stem)) largest = std::max(largest.value_or(0), *number);
  const std::string name = largest ? fmt::format("{}-{}.zip", stem, *largest + 1) : stem + ".zip";

  // The process id keeps two processes saving in the same second from sharing a partial file. It
  // lies in the target folder so that the rename stays on one volume.
  const fs::path part = folder / fmt::format(".{}{}.{}.part", prefix, time_text, ::getpid());
  const fs::path target = folder / name;
  auto wrote = write_file(part, zip);
  if (wrote && ::rename(part.c_str(), target.c_str()) != 0)
    wrote = std::unexpected(core::io::Error::last_os(target.string()));
  if (!wrote) {
    fs::remove(part, ec);
    return std::unexpected(std::move(wrote.error()));
  }
  // Runs after the rename so the new package is counted among those kept.
  prune(folder, diagnostics_prefix);
  prune(folder, feedback_prefix);
  return target;
}

}  // namespace quorvel::diagnose
