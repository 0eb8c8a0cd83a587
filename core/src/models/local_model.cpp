/*
 * Finds the local model's files by reading a manifest and handing it to roles::local_files, from
 * either the built-in manifest and the platform's models folder or a text and folder the caller
 * gives. Failures come back as plain text.
 */
#include "models/local_model.hpp"

#include "platform.hpp"

namespace core::models {

namespace {

std::expected<roles::LocalFiles, std::string> from_roles(const manifest::Models& manifest,
                                                         const std::filesystem::path& models_dir) {
  auto files = roles::local_files(manifest, models_dir);
  if (!files) return std::unexpected(files.error().message());
  return std::move(*files);
}

}  // namespace

std::expected<roles::LocalFiles, std::string> local_model_files_in(std::string_view manifest_text,
                                                                   const std::filesystem::path& models_dir) {
  auto manifest = manifest::Models::parse(manifest_text);
  // The parser's own error is dropped here; the caller learns only which document did not read.
  if (!manifest) return std::unexpected(std::string("models.json"));
  return from_roles(*manifest, models_dir);
}

std::expected<roles::LocalFiles, std::string> local_model_files() {
  const auto* manifest = manifest::builtin();
  if (!manifest) return std::unexpected(std::string("models.json"));
  return from_roles(*manifest, platform::models_dir());
}

}  // namespace core::models
