#pragma once
// The engine library ends the whole process (exit 255, abort, or a crash) on a
// damaged model file or a model it does not support, instead of returning no
// handle. So every engine is first created, and used once, in a forked child:
// only when the child comes through is it created in this process.
#include <chrono>
#include <functional>

namespace core::speech {

// Runs `attempt` in a forked child with its standard output and error sent to
// /dev/null. True when the child ended normally with status 0, or could not be
// started or judged within `limit` (then the caller's own attempt decides);
// false when it exited with another status or was ended by a signal.
bool survives(const std::function<void()>& attempt,
              std::chrono::milliseconds limit = std::chrono::seconds(120));

// Flushes every stdio stream of this process, so that what it wrote comes
// before anything the engine library writes while it loads.
void flush_own_output();

}  // namespace core::speech
