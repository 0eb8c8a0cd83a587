// Values classified against the program's own folders, file and model tables
// and the settings schema. Kept apart from the value type so that the lowest
// layers (files and their errors) can carry values without depending on them.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "contract/schema.hpp"
#include "io/error.hpp"
#include "log/value.hpp"
#include "models/known_names.hpp"
#include "platform.hpp"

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
  if (prefix.empty() || prefix.size() > path.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), path.begin());
}

}  // namespace

Value Value::path(const std::filesystem::path& p, const std::optional<std::filesystem::path>& library) {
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
    const bool synced = std::any_of(comps.begin(), comps.end(),
                                    [](const auto& c) { return c.native().starts_with("OneDrive"); });
    const char* home_env = std::getenv("HOME");
    if (!home_env) home_env = std::getenv("USERPROFILE");
    const std::filesystem::path home = home_env ? home_env : "";
    if (lies_in(comps, home)) {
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
  // Known names are ASCII, so an exact match is valid UTF-8 as well.
  return Value(Kind::Path, PathPlace{root, known_file(p.filename().native())});
}

Value Value::file(std::string_view name) {
  if (auto f = known_file(name)) return Value(Kind::Known, *f);
  if (auto f = models::known_names::known_file(name)) return Value(Kind::Known, *f);
  return code("other");
}

Value Value::host(std::string_view name) {
  if (auto h = models::known_names::known_host(name)) return Value(Kind::Known, *h);
  return code("other");
}

Value Value::model(std::string_view name) {
  if (auto m = models::known_names::known_model(name)) return Value(Kind::Known, *m);
  return code("other");
}

std::optional<Value> Value::setting(std::string_view key) {
  if (key.empty()) return std::nullopt;
  const json::Json* node = &contract::schema::config_schema();
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto end = key.find('.', start);
    auto piece = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!node->is_object()) return std::nullopt;
    auto props = node->find("properties");
    if (props == node->end() || !props->is_object()) return std::nullopt;
    auto it = props->find(std::string(piece));
    if (it == props->end()) return std::nullopt;
    // The schema is kept for the life of the process, so its keys can be held as views.
    pieces.push_back(it.key());
    node = &it.value();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Value(Kind::Codes, CodesList{std::move(pieces), "."});
}

Value Value::io_error(const io::Error& err) {
  const io::Error* e = &err;
  while (const io::Error* inner = e->source()) e = inner;
  if (auto n = e->os_errno()) return errno_value(*n);
  return code(io::kind_code(e->kind()));
}

}  // namespace core::log
