#pragma once
// What a piece of code printed: standard output and error sent to files while
// it runs, then read back.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "json/strict.hpp"
#include "program.hpp"

namespace capture {

struct Printed {
  std::string out;
  std::string err;
  // The one JSON object a --json report printed.
  core::json::Json json() const { return core::json::Json::parse(out); }
};

// Runs `work` with standard output and error sent to files in `scratch`.
inline Printed printed(const std::function<void()>& work, const std::filesystem::path& scratch) {
  std::filesystem::create_directories(scratch);
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  const int out = ::open((scratch / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open((scratch / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, 1);
  ::dup2(err, 2);
  work();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  for (int fd : {out, err, saved_out, saved_err}) ::close(fd);
  return {test_support::slurp(scratch / "out"), test_support::slurp(scratch / "err")};
}

}  // namespace capture
