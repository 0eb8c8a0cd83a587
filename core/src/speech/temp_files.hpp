#pragma once
// Files the engine library must read by name while it is created (the hotword
// list and the vocabulary): written into a private folder of our own (0700,
// unpredictable name) with unpredictable names and mode 0600, and removed
// with the folder when the holder goes.
#include <filesystem>
#include <optional>
#include <string_view>

namespace core::speech {

class PrivateFiles {
 public:
  // A fresh folder in the system temporary folder; nothing when it cannot be made.
  static std::optional<PrivateFiles> make();
  PrivateFiles(PrivateFiles&& other) noexcept;
  PrivateFiles& operator=(PrivateFiles&& other) noexcept;
  ~PrivateFiles();

  // A new file in the folder holding exactly `text`; nothing (and no file
  // left behind) when it cannot be written whole.
  std::optional<std::filesystem::path> write(std::string_view prefix, std::string_view text);
  const std::filesystem::path& folder() const { return folder_; }

 private:
  explicit PrivateFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}
  void remove();
  std::filesystem::path folder_;
};

}  // namespace core::speech
