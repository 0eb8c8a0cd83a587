#pragma once
// The terminal's own modes for a question: echo off for a hidden answer, or
// keys one at a time with the cursor hidden for a chooser. The settings as
// they were are put back on every way out: when the guard goes, at exit, and
// from the handler of an abort (a panic ends in one), with async-signal-safe
// calls only.
#include <termios.h>

namespace quorvel::cli {

class TerminalMode {
 public:
  // Echo off on standard input (`keys`: canonical mode off too, one byte at
  // a time, and the cursor hidden on standard error). Inactive when standard
  // input is no terminal or its settings cannot be read or changed.
  explicit TerminalMode(bool keys);
  ~TerminalMode();
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
  bool keys_ = false;
};

}  // namespace quorvel::cli
