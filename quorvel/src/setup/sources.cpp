/*
 * Stores, for each model key, how its last download went, and works out from that which hosts
 * failed. read_sources takes the file entirely or not at all, and serialize_sources produces the
 * form it accepts. write_source reads every record, replaces one and writes them all back, so its
 * callers must not overlap or one change is lost. proxy_hosts filters what failed_hosts condenses.
 */
#include "setup/sources.hpp"

#include <algorithm>

#include "contract/atomic.hpp"
#include "io/file.hpp"
#include "json/strict.hpp"
#include "models/manifest.hpp"

namespace quorvel::setup {

namespace {

namespace fs = std::filesystem;
using core::json::Json;

// Far above any real file: one record per pinned model.
constexpr std::size_t MAX_BYTES = 1 << 20;

// Finds the value whose word matches by trying each one listed. A failure kind missing from the
// list makes read_sources treat a file that contains it as empty.
std::optional<Why> why_of(std::string_view word) {
  for (Why w : {Why::proxy, Why::network, Why::source_failed, Why::hash_mismatch})
    if (core::models::download::word(w) == word) return w;
  return std::nullopt;
}

// A missing key and a null both give nothing; another type throws, which read_sources catches and
// turns into an empty result.
std::optional<std::string> text_or_null(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(key);
  return it->get<std::string>();
}

}  // namespace

fs::path sources_path(const fs::path& app_data) { return app_data / "models-sources.json"; }

Sources read_sources(const fs::path& app_data) {
  auto text = core::io::read_all(sources_path(app_data), MAX_BYTES);
  if (!text) return {};
  auto doc = core::json::parse(*text);
  if (!doc || !doc->is_object()) return {};
  Sources out;
  try {
    for (const auto& [key, record] : doc->items()) {
      if (!record.is_object()) return {};
      Provenance p;
      p.from = text_or_null(record, "from");
      p.stopped = text_or_null(record, "stopped");
      auto at = text_or_null(record, "at");
      // Only `at` is required; `from`, `stopped` and `failed` may be absent. Each early return
      // drops the records already read, too.
      if (!at) return {};
      p.at = *at;
      if (auto it = record.find("failed"); it != record.end()) {
        if (!it->is_array()) return {};
        for (const auto& f : *it) {
          if (!f.is_object() || !f.contains("url") || !f["url"].is_string() || !f.contains("why") || !f["why"].is_string())
            return {};
          auto why = why_of(f["why"].get<std::string>());
          if (!why) return {};
          p.failed.push_back(FailedSource{f["url"].get<std::string>(), *why});
        }
      }
      out.emplace(key, std::move(p));
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

std::string serialize_sources(const Sources& sources) {
  Json j = Json::object();
  for (const auto& [key, p] : sources) {
    Json r = Json::object();
    if (p.from) r["from"] = *p.from;
    // The array is written even when empty, while `from` and `stopped` appear only when set.
    r["failed"] = Json::array();
    for (const auto& f : p.failed) r["failed"].push_back(Json{{"url", f.url}, {"why", core::models::download::word(f.why)}});
    if (p.stopped) r["stopped"] = *p.stopped;
    r["at"] = p.at;
    j[key] = std::move(r);
  }
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

void write_source(const fs::path& app_data, const std::string& key, Provenance record) {
  Sources all = read_sources(app_data);
  all[key] = std::move(record);
  std::error_code ec;
  fs::create_directories(app_data, ec);
  (void)core::contract::atomic::write_atomic(sources_path(app_data), serialize_sources(all));
}

std::vector<std::pair<std::string, Why>> failed_hosts(const std::vector<FailedSource>& failed) {
  std::vector<std::pair<std::string, Why>> out;
  for (const auto& f : failed) {
    std::string host = core::models::manifest::host_of(f.url);
    // The first reason stays: two URLs on one host, failing for network and then for proxy, give
    // that host once, with network.
    if (std::none_of(out.begin(), out.end(), [&](const auto& h) { return h.first == host; }))
      out.emplace_back(std::move(host), f.why);
  }
  return out;
}

std::vector<std::string> proxy_hosts(const Sources& sources, const std::string& key) {
  auto it = sources.find(key);
  if (it == sources.end() || it->second.from) return {};
  std::vector<std::string> out;
  for (auto& [host, why] : failed_hosts(it->second.failed))
    if (why == Why::proxy) out.push_back(host);
  return out;
}

}  // namespace quorvel::setup
