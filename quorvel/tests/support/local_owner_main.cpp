// A process that holds the local server as a local job does, for the tests of
// what crosses processes: `local_owner <app data> <program> <model> <wait ms>`
// starts the server through the program's own transport and prints
// "ready <port> <server pid> <watchdog pid>" or "failed <code>" on a line; it
// then keeps the server until its standard input ends (a normal end: the
// server is stopped in order) or until SIGINT (the interrupt test: the server
// is killed at once), printing "done" before it exits.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "intel/http.hpp"
#include "intelligence/local/server.hpp"
#include "log/machine.hpp"

namespace {
std::atomic<bool> interrupted{false};
void on_interrupt(int) { interrupted = true; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  ::signal(SIGINT, on_interrupt);
  const std::filesystem::path app_data = argv[1];
  core::log::machine::open("local_owner", app_data, true);
  quorvel::intel::Direct transport;
  auto server = core::intelligence::local::server::Server::start(
      app_data, argv[2], argv[3], transport, std::chrono::milliseconds(std::atoll(argv[4])),
      [] { return interrupted.load(); });
  if (!server) {
    std::printf("failed %s\n", std::string(server.error().code()).c_str());
    std::fflush(stdout);
    return 1;
  }
  std::printf("ready %u %d %d\n", server->port(), server->pid(), server->watchdog());
  std::fflush(stdout);
  char buf[256];
  for (;;) {
    if (interrupted) break;
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0 && ::read(0, buf, sizeof buf) <= 0) break;
  }
  // The interrupt thread kills within 100 ms; the stop after it sends nothing more.
  if (interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server->stop();
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
