#pragma once
// Environment variables set or unset for one test and put back afterwards,
// and the variables a program started with an environment of its own keeps.
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Sets or unsets variables and puts the old values back when it goes.
class Env {
 public:
  Env() = default;
  ~Env() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The sanitizer runtimes' options of this process as "NAME=value" entries:
// a program the tests start with a clean environment reads the same
// suppressions as the test itself. Empty outside the sanitizer run.
inline std::vector<std::string> sanitizer_options() {
  std::vector<std::string> out;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

// A sanitized program starts and runs several times slower than a plain one:
// the deadlines of waits set for a plain run stretch by this factor there.
inline int slowdown() { return sanitizer_options().empty() ? 1 : 4; }

// How long the suite lets one test run before it stops it (ctest's
// --timeout in scripts/test, doubled for the sanitized run).
inline std::chrono::seconds suite_limit() {
  return std::chrono::seconds(sanitizer_options().empty() ? 300 : 600);
}

}  // namespace test_support
