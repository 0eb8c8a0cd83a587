/*
 * Holds the process's one writer pointer in an atomic, so text can be handed over from any thread
 * without a lock; while it is null, event lines are not even built.
 */
#include "log/echo.hpp"

#include <atomic>
#include <string>

namespace core::log::echo {

namespace {
std::atomic<Writer> g_writer{nullptr};
}

void install(Writer writer) { g_writer.store(writer, std::memory_order_release); }

void text(std::string_view what) noexcept {
  if (Writer writer = g_writer.load(std::memory_order_acquire)) writer(what);
}

void line(const clock::Clock& clock, std::string_view event, const Fields& fields) {
  if (!g_writer.load(std::memory_order_acquire)) return;
  text(event_line(clock, event, fields));
}

}  // namespace core::log::echo
