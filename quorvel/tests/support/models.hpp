#pragma once
// The generated speech models installed in a test's app-data folder, as the
// program finds downloaded models: the build installs them once at their
// pinned lengths, and a test links its models folder there and copies the
// verified-models cache that records them.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace program_test {

inline std::filesystem::path installed_models() {
  if (const char* dir = std::getenv("QUORVEL_INSTALLED_MODELS")) return dir;
  // Run by hand: beside the program in the build folder.
  const char* bin = std::getenv("QUORVEL_BIN");
  return std::filesystem::path(bin ? bin : "quorvel").parent_path().parent_path() / "test-models" / "installed";
}

// Never over a models folder already there: false then, or when the build's are missing.
inline bool install_models(const std::filesystem::path& app_data) {
  namespace fs = std::filesystem;
  const fs::path from = installed_models();
  if (!fs::exists(from / "models-verified.json")) return false;
  std::error_code ec;
  fs::create_directories(app_data, ec);
  if (fs::exists(fs::symlink_status(app_data / "models"))) return false;
  fs::create_directory_symlink(from / "models", app_data / "models", ec);
  if (ec) return false;
  fs::copy_file(from / "models-verified.json", app_data / "models-verified.json", fs::copy_options::overwrite_existing, ec);
  return !ec;
}

// The same, without the model whose folder name starts with `left_out`: each
// other model's folder is linked on its own.
inline bool install_models_but(const std::filesystem::path& app_data, const std::string& left_out) {
  namespace fs = std::filesystem;
  const fs::path from = installed_models();
  if (!fs::exists(from / "models-verified.json")) return false;
  std::error_code ec;
  fs::create_directories(app_data / "models", ec);
  if (ec) return false;
  for (const auto& e : fs::directory_iterator(from / "models", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(left_out)) continue;
    fs::create_directory_symlink(e.path(), app_data / "models" / name, ec);
    if (ec) return false;
  }
  fs::copy_file(from / "models-verified.json", app_data / "models-verified.json", fs::copy_options::overwrite_existing, ec);
  return !ec;
}

}  // namespace program_test
