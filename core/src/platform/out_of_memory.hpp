#pragma once
// Running out of memory, however it shows: a std::bad_alloc, a thread or a
// mapping the system could not give, or the words of an outside engine that
// reports it only as text (a runtime's exception, a child's last line). Every
// such failure goes on as std::bad_alloc, which the program tells as
// out_of_memory wherever it arrives.
#include <exception>
#include <new>
#include <string_view>

namespace core::platform::memory {

// Whether a failure text of an outside engine says memory ran out.
bool says_out_of_memory(std::string_view text);

// The first line of the text that says so, without the frame around it
// (leading '#' and blanks); empty when none does.
std::string_view line_saying_it(std::string_view text);

// Whether the exception is one of running out of memory.
bool ran_out(const std::exception_ptr& thrown) noexcept;

// Inside a catch: an exception of running out of memory is thrown on as
// std::bad_alloc; any other is thrown on as it is.
[[noreturn]] void rethrow_current();

// Whether the address space still has room for the stacks of `threads` new
// threads (and some to spare), asked for and given back at once.
bool room_for_threads(int threads) noexcept;

// Loads what unwinding and stack walks need (the unwinder library is opened
// on first use), while there is memory to load it: call once at start.
void load_unwinder() noexcept;

}  // namespace core::platform::memory
