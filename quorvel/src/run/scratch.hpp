#pragma once
// Private working folders in the system's temporary folder, removed with
// everything in them when their guard goes. Each new one first clears away
// the folders that processes no longer running left behind.
#include <filesystem>
#include <string_view>

namespace quorvel::run {

class Scratch {
 public:
  // Never fails: when the folder cannot be made, later writes into it fail instead.
  explicit Scratch(std::string_view word);
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Removes the folders "<base>-<pid>..." in `temp` whose process is gone (this
// process's own left-overs with the same pid too); gives "<temp>/<base>-<own pid>-",
// the prefix of this process's own folders.
std::filesystem::path sweep_old(std::string_view base, const std::filesystem::path& temp);

}  // namespace quorvel::run
