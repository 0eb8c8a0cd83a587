/*
 * Works out how a recorder process ended from evidence left on disk. At its start the recorder
 * stores its control group's path and out-of-memory kill count in a file named after its process
 * id, and it removes that file when it ends by itself. A later query with that id searches the
 * crash records first and compares the stored count with the present one if no record names the
 * process. Writer and reader must agree on the folder, the file name and the two-line format.
 */
#include "diagnose/recorder_crash.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "contract/atomic.hpp"
#include "io/file.hpp"
#include "log/machine.hpp"
#include "json/strict.hpp"
#include "log/machine/crash_record.hpp"
#include "platform.hpp"
#include "text/utf8.hpp"

namespace quorvel::diagnose {

namespace fs = std::filesystem;

namespace {

std::optional<core::clock::Time> modified(const fs::path& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return core::clock::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Accepts a "pid" held as an unsigned or a non-negative signed integer. A body that is not an
// object, or a "pid" that is missing, text or a fraction, does not match.
bool names_pid(const core::json::Json& body, std::uint32_t pid) {
  if (!body.is_object()) return false;
  const auto it = body.find("pid");
  if (it == body.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == pid;
  return it->is_number_integer() && it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() == pid;
}

// Noting, forgetting and comparing get the name from here, so process 4242 leads to ".memory-4242"
// in all three.
fs::path baseline_file(const fs::path& folder, std::uint32_t pid) {
  return folder / (".memory-" + std::to_string(pid));
}

std::optional<std::uint64_t> kills_in(const fs::path& cgroup) {
  auto text = core::io::read_all(cgroup / "memory.events", 4096);
  if (!text) return std::nullopt;
  return oom_kill_count(*text);
}

// More out-of-memory kills in the recorder's group than at its start.
bool ended_for_memory(const fs::path& baselines, std::uint32_t pid) {
  auto text = core::io::read_all(baseline_file(baselines, pid), 8192);
  if (!text) return false;
  // The first line is the group's folder and the second the count, as `note_memory_baseline`
  // writes them. Without a line break there is no count to compare.
  const auto nl = text->find('\n');
  if (nl == std::string::npos) return false;
  const fs::path cgroup = text->substr(0, nl);
  std::uint64_t before = 0;
  for (char c : std::string_view(*text).substr(nl + 1)) {
    // Stops at the closing line break, so "3\n" reads as 3.
    if (c < '0' || c > '9') break;
    before = before * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const auto now = kills_in(cgroup);
  // If the count cannot be read now, for instance because the group's folder is gone, there is no
  // proof and the answer is false. From a baseline of 2, a present 2 is false and 3 is true.
  return now && *now > before;
}

}  // namespace

std::optional<std::uint64_t> oom_kill_count(const std::string& events) {
  std::string_view rest = events;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // The last line may lack a line break; the view is then emptied, which ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // The trailing space keeps longer keys that begin the same way from matching; "oom_kill 3"
    // gives 3.
    constexpr std::string_view key = "oom_kill ";
    if (!line.starts_with(key)) continue;
    std::uint64_t n = 0;
    const std::string_view digits = line.substr(key.size());
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

std::optional<fs::path> own_cgroup() {
  auto text = core::io::read_all("/proc/self/cgroup", 65536);
  if (!text) return std::nullopt;
  // The unified hierarchy's line: "0::/path".
  const auto at = text->find("0::");
  // The match must open a line, or it would be the tail of some other text.
  if (at == std::string::npos || (at > 0 && (*text)[at - 1] != '\n')) return std::nullopt;
  const auto end = text->find('\n', at);
  const std::string rel = text->substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
  // Joining an absolute path would discard the left side, so the leading slash is dropped:
  // "0::/user.slice/a" becomes "/sys/fs/cgroup/user.slice/a".
  return fs::path("/sys/fs/cgroup") / fs::path(rel).relative_path();
}

void note_memory_baseline(const fs::path& app_data) {
  const auto cgroup = own_cgroup();
  if (!cgroup) return;
  const auto kills = kills_in(*cgroup);
  // Without a readable count no baseline is written, and a later query for this process then
  // reports no memory kill.
  if (!kills) return;
  const fs::path folder = core::log::machine::crash_record::folder(app_data);
  std::error_code ec;
  // Noting the baseline is best effort: errors here and in the write below do not stop the
  // recorder.
  fs::create_directories(folder, ec);
  (void)core::contract::atomic::write_atomic(baseline_file(folder, static_cast<std::uint32_t>(::getpid())),
                                    cgroup->string() + "\n" + std::to_string(*kills) + "\n");
}

void forget_memory_baseline(const fs::path& app_data) {
  std::error_code ec;
  fs::remove(baseline_file(core::log::machine::crash_record::folder(app_data), static_cast<std::uint32_t>(::getpid())),
             ec);
}

RecorderEnd crash_report_in(const std::vector<fs::path>& folders, const fs::path& baselines, std::uint32_t pid,
                            std::optional<core::clock::Time> since) {
  RecorderEnd found;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    // One matching record settles the question, so the search stops in this folder and passes over
    // the entries of the remaining ones.
    for (; it != fs::directory_iterator() && !found.crashed; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!core::text::utf8::valid(name)) continue;
      const auto when = modified(it->path());
      // Entries whose time cannot be read are skipped even without `since`. One modified exactly
      // at `since` still counts.
      if (!when || (since && *when < *since)) continue;
      if (!name.ends_with(".ips") || name.size() <= 8 || !name.starts_with("quorvel-")) continue;
      auto text = core::io::read_all(it->path(), core::log::machine::read_max_bytes);
      if (!text) continue;
      // The first line is skipped and the JSON body is taken from what follows it, so a file of a
      // single line cannot match.
      const auto nl = text->find('\n');
      if (nl == std::string::npos) continue;
      auto body = core::json::parse(std::string_view(*text).substr(nl + 1));
      if (body && names_pid(*body, pid)) found.crashed = true;
    }
  }
  // A crash record takes precedence, so the two flags are not set together.
  found.jetsam = !found.crashed && ended_for_memory(baselines, pid);
  return found;
}

RecorderEnd crash_report_of(std::uint32_t pid, std::optional<core::clock::Time> since) {
  const fs::path folder = core::log::machine::crash_record::folder(core::platform::app_data_dir());
  return crash_report_in({folder}, folder, pid, since);
}

}  // namespace quorvel::diagnose
