/*
 * Reduces a process to one of a fixed set of host tokens. The name behind its /proc exe link is
 * lowercased and run through a chain of comparisons in which the first match wins. For the current
 * process the responsibility layer is asked first; as it knows no one here, the search climbs from
 * parent to parent until a known host turns up.
 */
#include "spawn/host.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "spawn/responsibility.hpp"
#include "text/utf8.hpp"

namespace quorvel::spawn {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Gives none for a process that has ended or whose link may not be read; host_app turns that into
// "other", so a climb through the parents goes on past it.
std::optional<fs::path> exe_of(pid_t pid) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

// The parent of a process, from the "PPid:" line of its status file.
std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PPid:")) continue;
    try {
      // stol skips the tab after the colon, so "PPid:\t1234" gives 1234; text without a number
      // throws and becomes none.
      return static_cast<pid_t>(std::stol(line.substr(5)));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view parse_host(std::string_view text) {
  for (auto token : host_tokens)
    if (text == token) return token;
  return "other";
}

bool bundle_matches(std::optional<std::string_view> bundle_id, std::string_view executable,
                    std::initializer_list<std::string_view> ids, std::string_view name) {
  if (bundle_id) {
    // The dot test keeps longer words out: "com.googlecode.iterm2.beta" matches
    // "com.googlecode.iterm2", while "com.googlecode.iterm2x" does not.
    for (auto id : ids)
      if (*bundle_id == id || (bundle_id->starts_with(id) && bundle_id->size() > id.size() && (*bundle_id)[id.size()] == '.'))
        return true;
    return false;
  }
  return executable == name;
}

std::string_view host_of(std::optional<std::string_view> bundle_id, std::string_view executable) {
  if (bundle_matches(bundle_id, executable, {own_bundle_id}, "quorvel") || executable == "quorvel") return "quorvel_app";
  if (bundle_matches(bundle_id, executable, {"com.apple.terminal"}, "terminal")) return "terminal";
  if (bundle_matches(bundle_id, executable, {"com.googlecode.iterm2"}, "iterm2")) return "iterm";
  if (bundle_id ? bundle_id->starts_with("dev.warp.") : executable == "warp") return "warp";
  if (bundle_matches(bundle_id, executable, {"com.microsoft.vscode", "com.microsoft.vscodeinsiders"}, "code"))
    return "vscode";
  if (bundle_id ? bundle_id->starts_with("com.anthropic.") : executable == "claude") return "claude";
  return "other";
}

std::string_view host_app(pid_t pid) {
  auto exe = exe_of(pid);
  if (!exe) return "other";
  std::string name = exe->filename().string();
  if (!core::text::utf8::valid(name)) name.clear();
  // Application bundles do not exist on this system: the executable alone decides.
  return host_of(std::nullopt, lower(name));
}

std::optional<std::string_view> host_in_parents(pid_t pid) {
  // The process itself is this program; its ancestors are what it runs inside.
  for (int hops = 0; hops < 64; ++hops) {
    auto parent = parent_of(pid);
    if (!parent || *parent <= 1) return std::nullopt;
    pid = *parent;
    const auto token = host_app(pid);
    // This program's own processes are passed over, so that code > bash > quorvel > its probe
    // child still gives "vscode".
    if (token != "other" && token != "quorvel_app") return token;
  }
  return std::nullopt;
}

std::optional<std::string_view> responsible_host() {
  // A none is kept as well: later changes among the ancestors do not alter the answer.
  static const std::optional<std::string_view> token = []() -> std::optional<std::string_view> {
    if (auto pid = responsibility::responsible_for(::getpid())) {
      if (*pid <= 0) return std::nullopt;
      return host_app(*pid);
    }
    return host_in_parents(::getpid());
  }();
  return token;
}

}  // namespace quorvel::spawn
