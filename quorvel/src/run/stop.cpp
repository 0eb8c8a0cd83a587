/*
 * Holds one process-wide stop state that signal handlers and the control socket set and other
 * threads poll. Setting it only touches atomics, and the free functions are thin access to that
 * single object.
 */
#include "run/stop.hpp"

#include <csignal>

namespace quorvel::run {

namespace {

// Statically initialised, so a signal that arrives at any moment finds it.
constinit StopState g_stop;

}  // namespace

// Each exchange succeeds only from zero, so SIGTERM (15) followed by SIGINT (2) still reads 15.
// After a socket stop the route stays socket, yet the signal number is recorded.
void StopState::by_signal(int signal) noexcept {
  std::uint8_t none = 0;
  route_.compare_exchange_strong(none, static_cast<std::uint8_t>(Route::signal));
  std::uint32_t zero = 0;
  signal_.compare_exchange_strong(zero, static_cast<std::uint32_t>(signal));
  // Stored last, so a thread that sees the flag through an acquiring load also sees the route and
  // signal behind it.
  stop_.store(true, std::memory_order_release);
}

void StopState::by_socket() noexcept {
  std::uint8_t none = 0;
  route_.compare_exchange_strong(none, static_cast<std::uint8_t>(Route::socket));
  stop_.store(true, std::memory_order_release);
}

StopState& process_stop() noexcept { return g_stop; }

std::atomic<bool>& stop_requested() { return g_stop.requested(); }

std::shared_ptr<std::atomic<bool>> stop_flag() {
  // An aliasing pointer that owns nothing: the flag lives as long as the process.
  return std::shared_ptr<std::atomic<bool>>(std::shared_ptr<void>(), &g_stop.requested());
}

Route stop_route() { return g_stop.route(); }
std::uint32_t first_signal() { return g_stop.signal(); }

void on_signal(int signal) { g_stop.by_signal(signal); }

void stop_by_socket() { g_stop.by_socket(); }

void install_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Restartable system calls carry on after the handler instead of failing with EINTR, so loops
  // must look at the flag themselves.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

std::string_view route_word(Route route) {
  switch (route) {
    case Route::signal: return "signal";
    case Route::socket: return "socket";
    case Route::none: break;
  }
  return "-";
}

}  // namespace quorvel::run
