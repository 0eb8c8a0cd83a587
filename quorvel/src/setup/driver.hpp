#pragma once
// The one road by which the program downloads models: under the download
// lock, with the progress file running, leftovers swept and the room checked
// before the network is asked, then the installer. Prints nothing; the caller
// words the result.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "io/error.hpp"
#include "models/download.hpp"
#include "setup/install.hpp"

namespace quorvel::setup {

struct Finished {
  std::vector<Outcome> outcomes;
  std::uint64_t swept_bytes = 0;
  std::uint64_t need_bytes = 0;  // when a model failed for want of room
  std::uint64_t filling_in = 0;
};
struct Interrupted {
  std::uint64_t kept_bytes = 0;
};
struct NoRoom {
  std::filesystem::path models_dir;
  std::uint64_t need_bytes = 0;
};
struct CannotWrite {
  std::filesystem::path path;
  core::io::Error error;
};
using Fetched = std::variant<Finished, Interrupted, NoRoom, CannotWrite>;

// Makes the fetcher once the room is known to be there; the program's is HTTP.
using MakeFetcher = std::function<std::unique_ptr<core::models::download::Fetcher>()>;

struct FetchRequest {
  std::vector<ModelEntry> roles;
  bool local = false;
  std::function<std::uint64_t()> filling;  // after an install that was not stopped
  Report report;
  core::models::download::Stop stop;
  std::filesystem::path models_dir;
  std::filesystem::path app_data;
  MakeFetcher fetcher;
};

// The bytes the models not in place need, plus room to unpack the largest archive.
std::uint64_t bytes_needed(const std::vector<ModelEntry>& roles, const std::filesystem::path& models_dir);

Fetched fetch_models(const FetchRequest& request);

}  // namespace quorvel::setup
