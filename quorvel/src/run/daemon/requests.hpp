#pragma once
// The recorder's side of the control socket: between two turns of the main
// loop it serves the connections waiting, one request each, and changes the
// recording as asked (stop, microphone off and on, pause and resume).
#include <chrono>
#include <cstddef>

namespace quorvel::daemon {

struct Loop;

// How long a client has to send its whole request once it is taken; past it
// the request is refused and the connection closed.
inline constexpr std::chrono::milliseconds request_limit{200};

// Serves at most `limit` connections, reading them side by side; never waits
// for one to come, and returns within twice `request_limit`. Gives how many were served.
std::size_t serve_requests(Loop& loop, std::size_t limit);

}  // namespace quorvel::daemon
