#pragma once
// One model download at a time per app-data folder: an flock on
// run/models-get.lock, whose text names the holder's process and whether it
// fetches the speech models or the local model. The system drops the lock
// when its holder exits, so a dead holder never blocks anybody.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "io/error.hpp"
#include "io/fd.hpp"

namespace quorvel::setup {

std::filesystem::path download_lock_path(const std::filesystem::path& app_data);

class DownloadLock {
 public:
  struct Busy {};
  using Taken = std::variant<DownloadLock, Busy, core::io::Error>;

  static Taken try_take(const std::filesystem::path& app_data, bool local);

  // Unlocks and closes now rather than when dropped.
  void release();
  int fd() const { return fd_.get(); }

 private:
  explicit DownloadLock(core::io::Fd fd) : fd_(std::move(fd)) {}
  core::io::Fd fd_;
};

struct DownloadHolder {
  std::optional<std::uint32_t> pid;
  bool local = false;
};

// The holder of a held lock; nothing when it is free or cannot be asked.
std::optional<DownloadHolder> download_holder(const std::filesystem::path& app_data);

}  // namespace quorvel::setup
