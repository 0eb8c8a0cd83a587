#include "intel/local_model.hpp"

#include "models/known_names.hpp"
#include "platform.hpp"

namespace quorvel::intel {

namespace {

// The platform text manifest entries are pinned to: the operating system and
// the processor architecture joined by "-".
constexpr std::string_view build_platform =
#if defined(__APPLE__)
    "macos-"
#else
    "linux-"
#endif
#if defined(__aarch64__)
    "aarch64";
#else
    "x86_64";
#endif

bool for_this_platform(const core::models::ModelEntry& e) { return !e.platform || *e.platform == build_platform; }

}  // namespace

std::expected<LocalModelFiles, std::string> local_model_files_in(std::string_view manifest_text,
                                                                 const std::filesystem::path& /*models_dir*/) {
  auto manifest = core::models::Models::parse(manifest_text);
  if (!manifest) return std::unexpected(std::string("models.json"));
  const core::models::ModelEntry* model = nullptr;
  const core::models::ModelEntry* server = nullptr;
  for (const auto& e : manifest->entries()) {
    if (!for_this_platform(e)) continue;
    if (!model && e.kind == core::models::ModelKind::llm) model = &e;
    if (!server && e.name == "llama") server = &e;
  }
  if (!model) return std::unexpected(std::string("models.json has no entry named llm"));
  if (!server) return std::unexpected(std::string("models.json has no entry named llama"));
  // The manifest as read so far names no entry's files, so the model file
  // cannot be placed in the models folder yet.
  return std::unexpected(model->name + "-" + model->version + " has no file that looks like .gguf");
}

std::expected<LocalModelFiles, std::string> local_model_files() {
  return local_model_files_in(core::models::manifest_text(), core::platform::models_dir());
}

}  // namespace quorvel::intel
