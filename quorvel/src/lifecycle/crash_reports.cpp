/*
 * Looks through the system's diagnostic reports for signs that a process crashed or was named in a
 * jetsam event. Files are narrowed by name and modification time before their JSON is parsed, and
 * the pid inside the body decides. Folders and files that cannot be read are passed over, so a
 * negative answer means only that no matching report was found.
 */
#include "lifecycle/crash_reports.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "io/file.hpp"
#include "json/strict.hpp"
#include "text/utf8.hpp"

namespace quorvel::lifecycle {

namespace fs = std::filesystem;

namespace {

std::optional<core::clock::Time> modified(const fs::path& path) {
  struct ::stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return core::clock::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// The body of a report: the JSON document after its one-line header.
std::optional<core::json::Json> body_of(const fs::path& path) {
  auto text = core::io::read_all(path);
  if (!text) return std::nullopt;
  // The header line is skipped unparsed; a file without a line break has no body.
  const auto newline = text->find('\n');
  if (newline == std::string::npos) return std::nullopt;
  auto body = core::json::parse(std::string_view(*text).substr(newline + 1));
  if (!body) return std::nullopt;
  return std::move(*body);
}

// Fractions, strings and negative numbers match no pid; the sign is tested before the value is
// read as unsigned.
bool names_pid(const core::json::Json& value, std::uint32_t pid) {
  if (!value.is_number_integer() && !value.is_number_unsigned()) return false;
  if (value.is_number_integer() && value.get<std::int64_t>() < 0) return false;
  return value.get<std::uint64_t>() == pid;
}

// With HOME unset or empty only the system-wide folder is searched, as joining an empty path would
// give one relative to the working directory.
std::vector<fs::path> report_folders() {
  std::vector<fs::path> out;
  const char* home = std::getenv("HOME");
  if (home && *home) out.push_back(fs::path(home) / "Library" / "Logs" / "DiagnosticReports");
  out.emplace_back("/Library/Logs/DiagnosticReports");
  return out;
}

}  // namespace

CrashReports crash_report_in(const std::vector<fs::path>& folders, std::uint32_t pid,
                             std::optional<core::clock::Time> since) {
  CrashReports found;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!core::text::utf8::valid(name)) continue;
      const auto when = modified(it->path());
      // Without `since`, reports of any age count; with it, one modified at exactly that time
      // still does.
      if (!when || (since && *when < *since)) continue;
      if (!name.ends_with(".ips")) continue;
      // Once a kind is found its remaining files are no longer parsed, while the search goes on
      // for the other.
      const bool crash = name.size() > 8 && name.starts_with("quorvel-") && !found.crashed;
      const bool jetsam = name.size() > 12 && name.starts_with("JetsamEvent-") && !found.jetsam;
      if (!crash && !jetsam) continue;
      const auto body = body_of(it->path());
      if (!body || !body->is_object()) continue;
      // `contains` must come before the lookup, because the body is const and a missing key cannot
      // be added.
      if (crash && body->contains("pid") && names_pid((*body)["pid"], pid)) found.crashed = true;
      if (jetsam && body->contains("processes") && (*body)["processes"].is_array()) {
        // An entry with the right pid but no "reason" does not count: being listed is not enough.
        for (const auto& p : (*body)["processes"])
          if (p.is_object() && p.contains("pid") && names_pid(p["pid"], pid) && p.contains("reason")) found.jetsam = true;
      }
    }
  }
  return found;
}

CrashReports crash_report_of(std::uint32_t pid, std::optional<core::clock::Time> since) {
  return crash_report_in(report_folders(), pid, since);
}

}  // namespace quorvel::lifecycle
