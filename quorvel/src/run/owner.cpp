/*
 * Recognises this program's recorder processes by reading /proc. is_recorder_of answers for one
 * pid and one meeting, while recorders_running walks the live pids and collects the folder each
 * `_run` was started with. Both ask ours() before they read a process's arguments, and nothing is
 * cached, so an answer holds for the moment of the call.
 */
#include "run/owner.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "library/device.hpp"
#include "platform.hpp"
#include "platform/env.hpp"

namespace quorvel::run {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> arguments_of(std::int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string::size_type from = 0;
  // A zero byte ends each argument. `_run` and `/m` take 8 bytes: the first ends at 4, the second
  // runs from 5 to its end at 7, and `from` becomes 8, which stops the loop without an extra empty
  // entry.
  while (from < all.size()) {
    auto end = all.find('\0', from);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

// The app-data folder a process was started with (empty: the default one).
std::string app_data_of(std::int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key = "QUORVEL_APP_DATA=";
  for (std::string::size_type from = 0; from < all.size();) {
    auto end = all.find('\0', from);
    if (end == std::string::npos) end = all.size();
    // Compared at the start of an entry, so a variable whose name merely ends in this key does not
    // match.
    if (all.compare(from, key.size(), key) == 0) return all.substr(from + key.size(), end - from - key.size());
    from = end + 1;
  }
  return {};
}

bool same_folder(const std::string& arg, const fs::path& folder) {
  std::error_code ec;
  // Sees through links but needs both folders to exist; otherwise the spellings are compared,
  // where `/m/./a` equals `/m/a`.
  if (fs::equivalent(fs::path(arg), folder, ec) && !ec) return true;
  return fs::path(arg).lexically_normal() == folder.lexically_normal();
}

}  // namespace

bool is_recorder_of(std::int32_t pid, const core::contract::session::Session& session) {
  // Zero and negative pids address process groups when signalled, so they are refused before
  // anything is read.
  if (pid <= 0 || !core::platform::ours(pid)) return false;
  auto meta = session.read_meta();
  if (!meta) return false;
  if (!cli::this_device().recorded(meta->device.name, std::nullopt)) return false;
  const auto args = arguments_of(pid);
  bool run = false;
  bool folder = false;
  for (const auto& a : args) {
    run = run || a == "_run";
    folder = folder || same_folder(a, session.dir());
  }
  return run && folder;
}

std::vector<fs::path> recorders_running() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = core::platform::pid_in_name(it->path().filename().string());
    if (!pid || *pid > static_cast<std::uint32_t>(INT32_MAX)) continue;
    const auto p = static_cast<std::int32_t>(*pid);
    if (p == ::getpid() || !core::platform::ours(p)) continue;
    // A recorder started with another app-data folder belongs to another
    // installation of the program, which this one's uninstall leaves alone.
    if (app_data_of(p) != core::platform::env_text("QUORVEL_APP_DATA").value_or("")) continue;
    const auto args = arguments_of(p);
    // Starts past the program's name and stops one short, so a `_run` with nothing after it adds
    // no folder.
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
      if (args[i] == "_run") {
        out.emplace_back(args[i + 1]);
        break;
      }
  }
  return out;
}

}  // namespace quorvel::run
