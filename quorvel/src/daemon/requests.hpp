#pragma once
// The recorder's side of the control socket: between two turns of the main
// loop it serves the connections waiting, one request each, and changes the
// recording as asked (stop, microphone off and on, pause and resume).
#include <cstddef>

namespace quorvel::daemon {

struct Loop;

// Serves at most `limit` waiting connections; never waits for one. Gives how many were served.
std::size_t serve_requests(Loop& loop, std::size_t limit);

}  // namespace quorvel::daemon
