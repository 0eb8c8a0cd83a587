#pragma once
// Helpers for tests of the machine window: a temporary folder per test,
// environment variables restored afterwards, and work done in a child process.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace platform_test {

using TempDir = test_support::TempDir;
using Env = test_support::Env;

// Runs `work` in a forked child and returns the text it produced; a child that
// dies or exits non-zero gives "<child failed>".
inline std::string in_child(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = work();
    std::size_t at = 0;
    while (at < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) ::_exit(2);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

}  // namespace platform_test
