#pragma once
// The keyboard of the first run: one reader thread feeds every question, so
// that bytes typed ahead wait for the next one and Ctrl-C is noticed within
// 100 ms of any wait.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::cli::first_run {

// Why a question ended without an answer.
enum class Why { interrupted, no_answer };

class Input {
 public:
  // Starts the reader thread (never joined; it ends with the input or the process).
  static Input start();

  // Waits for more bytes, the end of input or the interrupted flag; true when interrupted.
  bool wait();
  // One line without its line end, or why there is none.
  std::variant<std::string, Why> read_line();

  std::string& buffer() { return buffer_; }
  bool tty() const { return tty_; }
  bool ended() const { return ended_; }

  struct Channel {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::vector<char>> chunks;
    bool closed = false;
  };

 private:
  std::shared_ptr<Channel> channel_;
  std::string buffer_;
  bool tty_ = false;
  bool ended_ = false;
};

}  // namespace quorvel::cli::first_run
