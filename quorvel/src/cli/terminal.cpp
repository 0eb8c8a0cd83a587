/*
 * Changes the terminal for the life of a TerminalMode and keeps the old settings in process-wide
 * state, because the exit hook and the abort handler have no access to the guard object. The
 * constructor fills that state and put_back empties it.
 */
#include "cli/terminal.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>

namespace quorvel::cli {

namespace {

constexpr char show_cursor[] = "\x1b[?25h";
constexpr char hide_cursor[] = "\x1b[?25l";

// The settings to put back, readable from a signal handler: written before
// `saved_active` is set, and only then.
struct termios saved {};
std::atomic<bool> saved_active{false};
std::atomic<bool> cursor_hidden{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Each exchange clears its flag as it reads it, so whichever way out comes first restores the
// terminal and later calls do nothing.
void put_back() noexcept {
  if (saved_active.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (cursor_hidden.exchange(false)) {
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, show_cursor, sizeof show_cursor - 1);
  }
}

void on_abort(int signal) {
  put_back();
  // Back to the default action before raising again, so the process still ends by the abort.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit([] { put_back(); });
    struct sigaction action {};
    action.sa_handler = on_abort;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(SIGABRT, &action, nullptr);
  });
}

}  // namespace

TerminalMode::TerminalMode(bool keys) : keys_(keys) {
  if (::isatty(STDIN_FILENO) != 1) return;
  struct termios now {};
  if (::tcgetattr(STDIN_FILENO, &now) != 0) return;
  install_once();
  saved = now;
  struct termios changed = now;
  changed.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (keys) {
    changed.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    changed.c_cc[VMIN] = 1;
    changed.c_cc[VTIME] = 0;
  }
  // Set before the change, so an abort between the two calls still restores the settings.
  saved_active.store(true);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &changed) != 0) {
    saved_active.store(false);
    return;
  }
  active_ = true;
  if (keys) {
    cursor_hidden.store(true);
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, hide_cursor, sizeof hide_cursor - 1);
  }
}

TerminalMode::~TerminalMode() {
  // An inactive guard changed nothing and must not undo the mode of another.
  if (active_) put_back();
}

}  // namespace quorvel::cli
