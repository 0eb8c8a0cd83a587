#pragma once
// What every group of doctor's checks shares: the library as found, its
// settings, the model manifest and folders, the rows gathered so far and the
// flags that decide the exit code.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "library/library.hpp"
#include "models/manifest.hpp"
#include "report/output.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli::manage::doctor {

namespace fs = std::filesystem;
using core::models::manifest::ModelEntry;
using core::models::manifest::Models;
using strings::Lang;

// Set while rows are built; the exit code is the first set of model (5),
// library (2), permission (4) and failure (1).
struct Flags {
  bool model = false;
  bool library = false;
  bool permission = false;
  bool failure = false;

  int exit_code() const;
};

struct Ground {
  Lang lang = Lang::en;
  // Exactly one of: none configured (both empty), a path that does not exist, an existing folder.
  std::optional<fs::path> missing;
  std::optional<fs::path> library;
  // The library's settings as the library reader gave them; absent when they do not read.
  std::optional<Config> config;
  // config.json exists but does not read.
  bool settings_broken = false;
  // The manifest; absent when it does not parse (its error in `manifest_error`).
  std::optional<Models> models;
  std::string manifest_error;
  fs::path app_data;
  fs::path models_dir;
  const core::clock::Clock* clock = nullptr;
  // The command's own output settings, for the work a check finishes.
  const OutputContext* ctx = nullptr;
  // diagnose: nothing is started or cleared.
  bool list_only = false;

  // What the model group found, for the groups after it.
  std::vector<const ModelEntry*> needed;
  // The model summary line and the models folder line, each when there is one.
  std::vector<std::string> model_lines;

  std::vector<Json> rows;
  Flags flags;
};

// A row begun with its name and ok.
Json row(std::string_view name, bool ok);
// Sets the machine code that diagnose reads and doctor drops.
void set_diagnose_code(Json& row, std::string_view code);

}  // namespace quorvel::cli::manage::doctor
