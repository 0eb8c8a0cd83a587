#pragma once
// A temporary folder for one test that holds the user's home (home/) and the
// app-data folder (app/), with HOME and QUORVEL_APP_DATA pointed at them while
// it lives and put back afterwards. Libraries and meetings go beside them.
#include <filesystem>
#include <string_view>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

class TempHome {
 public:
  explicit TempHome(std::string_view tag = "home") : dir_(tag) {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(app());
    env_.set("HOME", home().string());
    env_.set("QUORVEL_APP_DATA", app().string());
  }

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return dir_ / rel; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path app() const { return dir_ / "app"; }
  // Further variables for the test, put back with the others.
  Env& env() { return env_; }

 private:
  TempDir dir_;
  Env env_;
};

}  // namespace test_support
