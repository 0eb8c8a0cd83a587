#include "intel/local_model.hpp"

#include "models/known_names.hpp"
#include "platform.hpp"

namespace quorvel::intel {

std::expected<LocalModelFiles, std::string> local_model_files_in(std::string_view manifest_text,
                                                                 const std::filesystem::path& /*models_dir*/) {
  auto manifest = core::models::manifest::Models::parse(manifest_text);
  if (!manifest) return std::unexpected(std::string("models.json"));
  const core::models::manifest::ModelEntry* model = nullptr;
  const core::models::manifest::ModelEntry* server = nullptr;
  for (const auto& e : manifest->entries()) {
    if (!core::models::manifest::serves(e, core::models::manifest::build_platform())) continue;
    if (!model && e.kind == core::models::manifest::ModelKind::llm) model = &e;
    if (!server && e.name == "llama") server = &e;
  }
  if (!model) return std::unexpected(std::string("models.json has no entry named llm"));
  if (!server) return std::unexpected(std::string("models.json has no entry named llama"));
  // The manifest as read so far names no entry's files, so the model file
  // cannot be placed in the models folder yet.
  return std::unexpected(model->name + "-" + model->version + " has no file that looks like .gguf");
}

std::expected<LocalModelFiles, std::string> local_model_files() {
  return local_model_files_in(core::models::manifest::BUILTIN_MANIFEST, core::platform::models_dir());
}

}  // namespace quorvel::intel
