/*
 * Judges whether a track can be recorded by making a short-lived server connection and looking up
 * the default device. Each call connects afresh, and whatever goes wrong ends as cannot_check,
 * never as a refusal.
 */
#include "capture/pulse/permission.hpp"

#include "capture/pulse/server.hpp"

namespace core::capture::pulse::permission {

Standing standing(Which track) {
  // Shared by the connection and the lookup, so the second gets only the time the first left.
  const auto deadline = std::chrono::steady_clock::now() + answer_within;
  auto server = Server::connect(deadline);
  if (!server) return Standing::cannot_check;
  const Defaults defaults = (*server)->defaults();
  if (track == Which::mic) {
    if (defaults.source.empty()) return Standing::cannot_check;
    auto source = (*server)->source(defaults.source, deadline);
    return source && !source->monitor ? Standing::granted : Standing::cannot_check;
  }
  if (defaults.sink.empty()) return Standing::cannot_check;
  auto sink = (*server)->sink(defaults.sink, deadline);
  return sink && !sink->monitor_source.empty() ? Standing::granted : Standing::cannot_check;
}

Standing ask(Which track) { return standing(track); }

bool server_answers() { return Server::connect(std::chrono::steady_clock::now() + answer_within).has_value(); }

}  // namespace core::capture::pulse::permission
