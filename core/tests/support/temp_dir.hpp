#pragma once
// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when the test ends.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

class TempDir {
 public:
  // `tag` names the tests in the folder's name, to tell leftovers apart.
  explicit TempDir(std::string_view tag = "test") {
    static std::atomic<unsigned> made{0};
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("quorvel-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(made++) + "-" +
             std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
