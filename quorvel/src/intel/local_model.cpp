/*
 * Finds the model file, server and id for running a local model, from a manifest given as text or
 * from the built-in one. Both entry points end in from_roles and differ in where the manifest and
 * models folder come from.
 */
#include "intel/local_model.hpp"

#include "models/roles.hpp"
#include "platform.hpp"

namespace quorvel::intel {

namespace {

std::expected<LocalModelFiles, std::string> from_roles(const core::models::manifest::Models& manifest,
                                                       const std::filesystem::path& models_dir) {
  auto files = core::models::roles::local_files(manifest, models_dir);
  // Here the error is the role lookup's own message; a manifest that does not parse gives the bare
  // "models.json" instead.
  if (!files) return std::unexpected(files.error().message());
  return LocalModelFiles{std::move(files->model), std::move(files->server), std::move(files->id)};
}

}  // namespace

std::expected<LocalModelFiles, std::string> local_model_files_in(std::string_view manifest_text,
                                                                 const std::filesystem::path& models_dir) {
  auto manifest = core::models::manifest::Models::parse(manifest_text);
  if (!manifest) return std::unexpected(std::string("models.json"));
  return from_roles(*manifest, models_dir);
}

std::expected<LocalModelFiles, std::string> local_model_files() {
  const auto* manifest = core::models::manifest::builtin();
  if (!manifest) return std::unexpected(std::string("models.json"));
  return from_roles(*manifest, core::platform::models_dir());
}

}  // namespace quorvel::intel
