/*
 * Gives a test its own directory tree and points two environment variables into it for the
 * object's lifetime. The constructor saves the old values before overwriting them, and the
 * destructor puts them back before deleting the tree. The environment is shared by the whole
 * process, so overlapping objects must be destroyed in reverse order.
 */
#pragma once
// A temporary folder per test, with HOME and QUORVEL_APP_DATA pointed into it
// while the test runs and put back afterwards.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include <unistd.h>

namespace card_test {

class TempHome {
 public:
  explicit TempHome(const std::string& what) {
    root_ = std::filesystem::temp_directory_path() /
            ("quorvel-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "app");
    keep("HOME", old_home_);
    keep("QUORVEL_APP_DATA", old_app_);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("QUORVEL_APP_DATA", (root_ / "app").c_str(), 1);
  }
  ~TempHome() {
    restore("HOME", old_home_);
    restore("QUORVEL_APP_DATA", old_app_);
    std::error_code ec;
    // The error code overload reports a failed deletion without throwing from the destructor.
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  static void keep(const char* name, std::optional<std::string>& slot) {
    // An unset variable leaves the slot empty, which makes `restore` unset it again.
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      ::setenv(name, slot->c_str(), 1);
    else
      ::unsetenv(name);
  }

  std::filesystem::path root_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_app_;
};

}  // namespace card_test
