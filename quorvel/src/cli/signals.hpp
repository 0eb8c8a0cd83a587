#pragma once
// Ctrl-C for the commands that must stop cleanly: the handler only notes the
// signal; the command polls the flag and decides.
#include <cstdint>

namespace quorvel::cli {

// The handler for SIGINT and SIGTERM: sets the interrupted flag and counts the signal.
void note_interrupt(int signal);
// Installs note_interrupt for SIGINT and SIGTERM.
void catch_interrupts();
// Whether a SIGINT or SIGTERM arrived since catch_interrupts.
bool interrupted();
// How many arrived.
std::uint32_t interrupt_count();

}  // namespace quorvel::cli
