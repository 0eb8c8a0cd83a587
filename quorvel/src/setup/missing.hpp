#pragma once
// The speech models a transcription lacks, as people are told of them: the
// missing ones by their labels and what `models get` will fetch. Every command
// that finds the speech models not downloaded says so through here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/manifest.hpp"
#include "strings/lang.hpp"

namespace quorvel::setup {

struct MissingModels {
  std::vector<std::string> missing;  // labels of the required models not on this computer
  std::vector<std::string> fetched;  // labels of what `models get` downloads
  std::uint64_t bytes = 0;           // about how much that is
};

// None when no required model is missing, and when every one is: a computer
// without any speech model is told of the speech recognition model as a whole.
std::optional<MissingModels> missing_models(strings::Lang lang, const core::models::manifest::Models& models,
                                            const std::filesystem::path& models_dir,
                                            const std::optional<std::string>& recognizer);

// The refusal of a command that needs the speech models.
std::string models_not_downloaded(strings::Lang lang, const core::models::manifest::Models& models,
                                  const std::filesystem::path& models_dir,
                                  const std::optional<std::string>& recognizer);
// The same, by the built-in manifest and this computer's models folder.
std::string models_not_downloaded(strings::Lang lang, const std::optional<std::string>& recognizer);

// A meeting recorded without a transcript because models are missing: why,
// then what to do.
std::pair<std::string, std::string> recording_without_models(strings::Lang lang,
                                                             const std::optional<std::string>& recognizer);

}  // namespace quorvel::setup
