#pragma once
// models-sources.json in the app-data folder: for every model a download
// tried, the source that delivered it, the sources that failed and why, and
// whether the local disk stopped it. Read without a lock (every write replaces
// the file whole); written only under the download lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/download.hpp"

namespace quorvel::setup {

using Why = core::models::download::SourceFailure;

struct FailedSource {
  std::string url;
  Why why = Why::network;
  bool operator==(const FailedSource&) const = default;
};

struct Provenance {
  std::optional<std::string> from;  // only when the model arrived and is in place
  std::vector<FailedSource> failed;
  std::optional<std::string> stopped;  // "disk_low" or "cannot_write"
  std::string at;
  bool operator==(const Provenance&) const = default;
};

// By model key, in byte order.
using Sources = std::map<std::string, Provenance>;

std::filesystem::path sources_path(const std::filesystem::path& app_data);
// A missing, unreadable, oversized or malformed file reads as empty.
Sources read_sources(const std::filesystem::path& app_data);
std::string serialize_sources(const Sources& sources);
// Replaces one model's record; a failed write is left for the next download.
void write_source(const std::filesystem::path& app_data, const std::string& key, Provenance record);

// Each host once, with the reason it first failed for, in first-seen order.
std::vector<std::pair<std::string, Why>> failed_hosts(const std::vector<FailedSource>& failed);
// The hosts a model's last attempt failed at through the proxy; none once it arrived.
std::vector<std::string> proxy_hosts(const Sources& sources, const std::string& key);

}  // namespace quorvel::setup
