#pragma once
// Lines for the person watching a run: a few events are echoed there besides
// the logs. The core makes the text and hands it to the writer the program
// installs at start; it writes no stream itself. Until a writer is installed
// the text is dropped.
#include <string_view>

#include "clock.hpp"
#include "log/value.hpp"

namespace core::log::echo {

// Writes the whole text where the person sees it; it must not allocate or
// throw, as it also carries the panic notice of a failing process.
using Writer = void (*)(std::string_view text) noexcept;

// Sets the writer of this process (null: none).
void install(Writer writer);
// Hands `what` to the writer as it stands.
void text(std::string_view what) noexcept;
// Hands the event line (log::event_line) to the writer.
void line(const clock::Clock& clock, std::string_view event, const Fields& fields);

}  // namespace core::log::echo
