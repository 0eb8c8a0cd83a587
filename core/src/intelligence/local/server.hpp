#pragma once
// The hold a running local-model job keeps on run/local-model.lock, so that
// the model's files are not taken away from under it.
#include <filesystem>
#include <variant>

#include "io/error.hpp"
#include "io/fd.hpp"

namespace core::intelligence::local::server {

class Held {
 public:
  struct Busy {};
  using Taken = std::variant<Held, Busy, io::Error>;

  // Without waiting; the run folder is made when missing.
  static Taken try_take(const std::filesystem::path& app_data);

 private:
  explicit Held(io::Fd fd) : fd_(std::move(fd)) {}
  io::Fd fd_;  // closing it releases the hold
};

std::filesystem::path lock_path(const std::filesystem::path& app_data);

}  // namespace core::intelligence::local::server
