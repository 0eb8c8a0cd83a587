#pragma once
// The recorder's stop state, which the signal handlers, the control socket
// and the main loop share.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quorvel::run {

enum class Route : std::uint8_t { none = 0, signal = 1, socket = 2 };

// A stop asked for, by which route and first signal: the first route and signal win.
// Lock-free, so a signal handler may touch it.
class StopState {
 public:
  void by_signal(int signal) noexcept;
  void by_socket() noexcept;
  std::atomic<bool>& requested() noexcept { return stop_; }
  Route route() const noexcept { return static_cast<Route>(route_.load()); }
  std::uint32_t signal() const noexcept { return signal_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint8_t> route_{0};
  std::atomic<std::uint32_t> signal_{0};
};

// The process's own: the one the signal handlers and the control socket set.
StopState& process_stop() noexcept;

std::atomic<bool>& stop_requested();
// The same flag, as the pipeline's threads hold it.
std::shared_ptr<std::atomic<bool>> stop_flag();
Route stop_route();
std::uint32_t first_signal();
// The handler of SIGTERM and SIGINT.
void on_signal(int signal);
// A stop request from the control socket.
void stop_by_socket();
// Installs on_signal for SIGTERM and SIGINT.
void install_stop_signals();

// The route as the run log words it: "signal", "socket" or "-".
std::string_view route_word(Route route);

}  // namespace quorvel::run
