#pragma once
// `models get`, `models plan` and `models remove --local`: the pinned models
// in the app-data folder's models folder, fetched, sized and removed.
#include <functional>
#include <memory>
#include <string_view>

#include "cli/grammar/records.hpp"
#include "cli/library.hpp"
#include "cli/output.hpp"
#include "clock.hpp"
#include "models/download.hpp"

namespace quorvel::cli::manage {

// Where the command finds its manifest and the network. The program's are
// the manifest compiled into it and HTTP; nothing else may name models
// without their pins.
struct ModelsSource {
  std::string_view manifest_text;
  std::function<std::unique_ptr<core::models::download::Fetcher>()> fetcher;

  static ModelsSource builtin();
};

int cmd_models(const LibraryOption& library, const commands::ModelsAction& action, const OutputContext& ctx,
               const ModelsSource& source, const core::clock::Clock& clock);

}  // namespace quorvel::cli::manage
