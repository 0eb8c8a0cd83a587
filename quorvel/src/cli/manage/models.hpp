#pragma once
// `models get`, `models plan` and `models remove --local`: the pinned models
// in the app-data folder's models folder, fetched, sized and removed.
#include <functional>
#include <memory>
#include <string_view>

#include "cli/grammar/records.hpp"
#include "cli/setup_mode/terms.hpp"
#include "clock.hpp"
#include "library/library.hpp"
#include "models/download.hpp"
#include "models/manifest.hpp"
#include "report/output.hpp"
#include "setup/driver.hpp"

namespace quorvel::cli::manage {

// Where the command finds its manifest and the network. The program's are
// the manifest compiled into it and HTTP; nothing else may name models
// without their pins.
struct ModelsSource {
  std::string_view manifest_text;
  std::function<std::unique_ptr<core::models::download::Fetcher>()> fetcher;

  static ModelsSource builtin();
};

// The first run's share of `models get`: the speech models the library in
// use needs, fetched on the caller's thread with the caller's stop and no
// progress line of its own, and the end worded as `models get` words it (or
// its failure).
struct SpeechModels {
  std::optional<std::filesystem::path> library;
  std::vector<core::models::manifest::ModelEntry> entries;
};
[[nodiscard]]
std::expected<SpeechModels, Failure> speech_models(const LibraryOption& library, const ModelsSource& source,
                                                   strings::Lang lang);
setup::Fetched fetch_speech_models(std::vector<core::models::manifest::ModelEntry> entries,
                                   core::models::download::Stop stop, const ModelsSource& source);
[[nodiscard]]
std::expected<setup::CommandOutcome, Failure> finish_speech_models(const setup::Fetched& fetched,
                                                                   const std::optional<std::filesystem::path>& library,
                                                                   const OutputContext& ctx,
                                                                   const core::clock::Clock& clock);

// The first run's share of `models get --local`: the local model's entries of
// the source's manifest that still have bytes to download (none when the
// manifest names no local model, or all of it is here), fetched in the
// foreground with the progress of `models get --local`, and the end worded as
// it words it (or its failure).
std::vector<core::models::manifest::ModelEntry> local_model_to_fetch(const ModelsSource& source);
setup::Fetched fetch_local_model(std::vector<core::models::manifest::ModelEntry> entries, const ModelsSource& source,
                                 const OutputContext& ctx);
[[nodiscard]]
std::expected<setup::CommandOutcome, Failure> finish_local_model(const setup::Fetched& fetched,
                                                                 const OutputContext& ctx);

[[nodiscard]]
Ended cmd_models(const LibraryOption& library, const commands::ModelsAction& action, const OutputContext& ctx,
                 const ModelsSource& source, const core::clock::Clock& clock);

}  // namespace quorvel::cli::manage
