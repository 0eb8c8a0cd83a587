#pragma once
// The recorder's standard error, tidied on its way into the meeting's
// run.log: native libraries' noise dropped, build paths shortened, the home
// folder shown as "~". The background jobs the recorder starts write through
// the same filter.
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <filesystem>

namespace quorvel::run {

// The line as it goes into run.log, or nothing when it is dropped.
std::optional<std::string> tidy_own_stderr(std::string_view line);

// Holds the filter from set-up to teardown.
class TidiedStderr {
 public:
  // Moves descriptor 2 into a pipe read by the filter thread. Without a pipe,
  // or without a thread, standard error stays as it was.
  static TidiedStderr install(std::filesystem::path run_log);
  TidiedStderr(TidiedStderr&&) noexcept = default;
  TidiedStderr& operator=(TidiedStderr&&) = delete;
  // Standard error becomes /dev/null and the thread drains the pipe and ends.
  ~TidiedStderr();
  // The same over whatever regular file descriptor 2 appends to now: how a
  // background job started with its output on a run log filters itself.
  static TidiedStderr install_over_own_stderr();
  bool active() const { return thread_.joinable(); }

 private:
  TidiedStderr() = default;
  std::thread thread_;
};

}  // namespace quorvel::run
