/*
 * Classifies a path by comparing its components with known folders and returns a log value made of
 * the matching root and the file name. The tests run in a fixed order and the first match wins, so
 * a folder nested in another has to be tested before the one that holds it. The comparison is
 * purely textual: links and ".." are not resolved.
 */
#include "log/value_lookup.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform.hpp"
#include "platform/env.hpp"

namespace core::log {

namespace {

// The path's components, without the empty and "." ones a trailing slash or a "./" leaves.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& c : p)
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

// Component by component, so /a/bc does not lie in /a/b.
bool lies_in(const std::vector<std::filesystem::path>& path, const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  auto prefix = components(folder);
  // A folder such as "." leaves no components and would match every path. The length test also
  // keeps std::equal from reading past the end of path.
  if (prefix.empty() || prefix.size() > path.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), path.begin());
}

}  // namespace

Value path_value(const std::filesystem::path& p, const std::optional<std::filesystem::path>& library) {
  const auto comps = components(p);
  PathRoot root;
  if (library && lies_in(comps, *library)) {
    root = PathRoot::Library;
  } else if (lies_in(comps, platform::audio_dir())) {
    root = PathRoot::Audio;
  } else if (lies_in(comps, platform::models_dir())) {
    root = PathRoot::Models;
  } else if (lies_in(comps, platform::app_data_dir())) {
    root = PathRoot::AppData;
  } else {
    // A prefix test, so a folder named "OneDrive - Work" counts as well.
    const bool synced = std::any_of(comps.begin(), comps.end(),
                                    [](const auto& c) { return c.native().starts_with("OneDrive"); });
    // An empty HOME is a home of nothing: only an unset one falls back.
    auto home_env = platform::env_value("HOME");
    if (!home_env) home_env = platform::env_text("USERPROFILE");
    const std::filesystem::path home = home_env.value_or("");
    if (lies_in(comps, home)) {
      // Sync is tested before Desktop and Documents, so a Documents folder inside OneDrive is
      // reported as Sync.
      if (synced || lies_in(comps, home / "Library" / "Mobile Documents") ||
          lies_in(comps, home / "Library" / "CloudStorage"))
        root = PathRoot::Sync;
      else if (lies_in(comps, home / "Downloads"))
        root = PathRoot::Downloads;
      else if (lies_in(comps, home / "Desktop"))
        root = PathRoot::Desktop;
      else if (lies_in(comps, home / "Documents"))
        root = PathRoot::Documents;
      else
        root = PathRoot::Home;
    } else if (synced) {
      root = PathRoot::Sync;
    } else if (lies_in(comps, "/Volumes")) {
      root = PathRoot::Removable;
    } else {
      root = PathRoot::Other;
    }
  }
  return Value::place(root, p.filename().native());
}

}  // namespace core::log
