/*
 * Gathers the model, file and host names of a manifest into three lists, then matches names from
 * outside against them, so that a log value carries either a stored name or the code "other". The
 * lists of the built-in manifest are made at the first lookup and stay unchanged until the process
 * ends, which keeps the views handed out valid.
 */
#include "models/known_names.hpp"

#include <algorithm>

namespace core::models::known_names {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

const Lists& lists() {
  // C++ runs this initialiser once even when several threads arrive together. A null manifest is
  // remembered too: the lists then stay empty for the whole process.
  static const Lists built = [] {
    const manifest::Models* models = manifest::builtin();
    if (!models) return Lists{};
    Lists out = of(*models);
    out.hosts = manifest::known_hosts();
    return out;
  }();
  return built;
}

std::optional<std::string_view> find_in(const std::vector<std::string>& list, std::string_view name) {
  auto it = std::find(list.begin(), list.end(), name);
  if (it == list.end()) return std::nullopt;
  return std::string_view(*it);
}

}  // namespace

Lists of(const manifest::Models& models) {
  Lists out;
  for (const auto& entry : models.entries()) {
    if (!contains(out.models, entry.name)) out.models.push_back(entry.name);
    for (const auto& file : entry.files) {
      auto slash = file.path.rfind('/');
      // "a/b/enc.bin" gives "enc.bin"; a path without "/" is taken whole.
      std::string name = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
      if (!name.empty() && !contains(out.files, name)) out.files.push_back(std::move(name));
    }
    for (const auto& source : entry.sources) out.hosts.push_back(manifest::host_of(source.url));
  }
  // Sorting comes first because unique only drops equal neighbours.
  std::sort(out.hosts.begin(), out.hosts.end());
  out.hosts.erase(std::unique(out.hosts.begin(), out.hosts.end()), out.hosts.end());
  return out;
}

const std::vector<std::string>& model_names() { return lists().models; }
const std::vector<std::string>& file_names() { return lists().files; }
const std::vector<std::string>& host_names() { return lists().hosts; }

std::optional<std::string_view> known_model(std::string_view name) { return find_in(model_names(), name); }
std::optional<std::string_view> known_file(std::string_view name) { return find_in(file_names(), name); }
std::optional<std::string_view> known_host(std::string_view name) { return find_in(host_names(), name); }

log::Value file_value(std::string_view name) {
  // The value is built from the stored name found, not from the caller's view.
  if (auto f = log::known_file(name)) return log::Value::known(*f);
  if (auto f = known_file(name)) return log::Value::known(*f);
  return log::Value::code("other");
}

log::Value model_value(std::string_view name) {
  if (auto m = known_model(name)) return log::Value::known(*m);
  return log::Value::code("other");
}

log::Value host_value(std::string_view name) {
  if (auto h = known_host(name)) return log::Value::known(*h);
  return log::Value::code("other");
}

}  // namespace core::models::known_names
