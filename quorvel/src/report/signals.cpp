#include "report/signals.hpp"

#include <atomic>
#include <csignal>

namespace quorvel::cli {

namespace {

std::atomic<bool> interrupted_flag{false};
std::atomic<std::uint32_t> interrupts{0};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

}  // namespace

void note_interrupt(int) {
  interrupted_flag.store(true, std::memory_order_release);
  interrupts.fetch_add(1, std::memory_order_acq_rel);
}

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking wait returns so the command sees the flag
  // A closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) stop a command the way SIGTERM does.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &action, nullptr);
}

bool interrupted() { return interrupted_flag.load(std::memory_order_acquire); }

std::uint32_t interrupt_count() { return interrupts.load(std::memory_order_acquire); }

}  // namespace quorvel::cli
