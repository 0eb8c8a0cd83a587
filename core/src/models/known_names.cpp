#include "models/known_names.hpp"

#include <algorithm>

#include "json/strict.hpp"

namespace core::models {

// The pinned manifest is not compiled in yet: an empty document, so every list is empty.
std::string_view manifest_text() { return {}; }

namespace known_names {

namespace {

// The host part of a source address: after "://", before the first "/", "?" or
// "#", after the last "@"; the whole address when that leaves nothing.
std::string host_of(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest.empty() ? url : rest);
}

const Lists& lists() {
  static const Lists built = from_manifest(manifest_text());
  return built;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::optional<std::string_view> find_in(const std::vector<std::string>& list, std::string_view name) {
  auto it = std::find(list.begin(), list.end(), name);
  if (it == list.end()) return std::nullopt;
  return std::string_view(*it);
}

}  // namespace

// The manifest's shape, as far as these lists need it:
//   {"models": [{"name": "silero_vad",
//                "files": [{"path": "sub/model.onnx", ...}, ...],
//                "sources": [{"region": "global", "url": "https://host/base"}, ...],
//                ...}, ...], ...}
// Model names in manifest order; file names are the last component of each
// file's path; hosts are sorted without repeats. Other keys are read over.
Lists from_manifest(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return {};
  auto models = doc->find("models");
  if (models == doc->end() || !models->is_array()) return {};

  Lists out;
  auto strings_of = [](const json::Json& entry, const char* list_key, const char* key, auto&& take) {
    auto list = entry.find(list_key);
    if (list == entry.end() || !list->is_array()) return;
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      auto value = item.find(key);
      if (value != item.end() && value->is_string()) take(value->get_ref<const std::string&>());
    }
  };
  for (const auto& entry : *models) {
    if (!entry.is_object()) continue;
    if (auto name = entry.find("name"); name != entry.end() && name->is_string())
      out.models.push_back(name->get<std::string>());
    strings_of(entry, "files", "path", [&](const std::string& path) {
      auto slash = path.rfind('/');
      std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
      if (!file.empty() && !contains(out.files, file)) out.files.push_back(std::move(file));
    });
    strings_of(entry, "sources", "url", [&](const std::string& url) { out.hosts.push_back(host_of(url)); });
  }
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

}  // namespace known_names
}  // namespace core::models
