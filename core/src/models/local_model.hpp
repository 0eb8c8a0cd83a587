#pragma once
// The files of the local language model, found through the model manifest
// built into the program.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "models/roles.hpp"

namespace core::models {

// The local model's files under the models folder, or why they cannot be
// named: "models.json" when the built-in manifest does not read.
[[nodiscard]] std::expected<roles::LocalFiles, std::string> local_model_files();

// The same over a given manifest text and models folder.
[[nodiscard]]
std::expected<roles::LocalFiles, std::string> local_model_files_in(std::string_view manifest_text,
                                                                   const std::filesystem::path& models_dir);

}  // namespace core::models
