#pragma once
// Runs a program as a child process and collects what it prints, within a
// deadline and up to a size: a child that hangs or floods its pipes can
// neither stall nor exhaust the caller.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace core::platform::child {

struct Limits {
  std::chrono::milliseconds deadline{2000};
  std::size_t output_cap = 64 * 1024;  // bytes kept of each stream; the rest is read and dropped
};

struct Finished {
  int wait_status = 0;  // as waitpid gives it
  std::string out;
  std::string err;
  bool out_cut = false;  // standard output went past the cap
  bool err_cut = false;

  bool exited_zero() const;
};

enum class Failure {
  not_started,  // the program could not be run (missing, not executable, no pipes)
  timed_out,    // the deadline passed: the child and its process group were killed
};

// Runs `program` with `args` (argv[1] on), standard input from /dev/null and
// the caller's environment. The child leads its own process group, so that
// whatever it started goes with it when the deadline passes.
std::expected<Finished, Failure> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const Limits& limits = {});

}  // namespace core::platform::child
