#pragma once
// Ctrl-C for the commands that must stop cleanly: the handler only notes the
// signal; the command polls the flag and decides.
#include <cstdint>

namespace quorvel::cli {

// The handler for SIGINT, SIGTERM, SIGHUP and SIGQUIT: sets the interrupted flag and counts the signal.
void note_interrupt(int signal);
// Installs note_interrupt for SIGINT, SIGTERM, SIGHUP and SIGQUIT.
void catch_interrupts();
// Whether one of them arrived since catch_interrupts.
bool interrupted();
// How many arrived.
std::uint32_t interrupt_count();

}  // namespace quorvel::cli
