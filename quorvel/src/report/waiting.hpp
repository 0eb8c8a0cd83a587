#pragma once
// A wait that says what it waits for: after its first second, on a terminal
// only (never with --json, --quiet, in the background or into a pipe), one
// line redrawn in place each second from the caller's words, until the wait
// ends and the line with it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "report/output.hpp"

namespace quorvel::cli {

class Waiting {
 public:
  // `said` is asked for the line's text each time it is drawn, from a thread
  // of the wait's own, with the time waited so far; an empty text draws nothing.
  using Said = std::function<std::string(std::chrono::seconds waited)>;

  Waiting(const OutputContext& ctx, Said said);
  // For tests: whether standard error counts as a terminal.
  Waiting(const OutputContext& ctx, bool terminal, Said said);
  ~Waiting() { end(); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  // Ends the line (the next output starts on a line of its own); again does nothing.
  void end();

 private:
  void run();

  Progress progress_;
  Said said_;
  std::chrono::steady_clock::time_point began_;
  std::mutex m_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace quorvel::cli
