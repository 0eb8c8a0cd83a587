#pragma once
// Making pinned models complete in the models folder: size what is missing,
// fetch every missing unit through the download engine (archives unpacked and
// checked by the core's reader), keep the progress snapshot current, record
// where each model came from, and give one outcome per model. Runs under the
// download lock with the progress file running.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "models/download.hpp"
#include "models/manifest.hpp"
#include "setup/plan.hpp"
#include "setup/progress_file.hpp"

namespace quorvel::setup {

// The model being fetched and its row in the snapshot, when there is one.
using Current = std::optional<std::pair<const ModelEntry*, std::size_t>>;
using Report = std::function<void(const Snapshot&, const Current&)>;

struct InstallJob {
  std::vector<ModelEntry> entries;
  std::optional<std::vector<std::string>> order;  // regions; measured when absent
  std::filesystem::path models_dir;
  std::filesystem::path app_data;
  core::models::download::Fetcher* fetcher = nullptr;
  ProgressFile* progress = nullptr;
  core::models::download::Stop stop;
};

struct Stopped {
  std::uint64_t kept_bytes = 0;  // the partial file left for a resume
};

std::variant<std::vector<Outcome>, Stopped> install(const InstallJob& job, const Report& report);

}  // namespace quorvel::setup
