#pragma once
// Tracks refused at the start are probed again in the background, every 5 s
// at most, and joined as soon as their permission arrives.
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contract/session/session.hpp"
#include "daemon/options.hpp"

namespace quorvel::daemon {

struct Loop;

class PermissionWatch {
 public:
  using Answer = std::vector<std::pair<Track, Standing>>;
  // One step of the main loop's turn, while tracks lack permission and the
  // meeting is not paused.
  void step(Loop& loop);

 private:
  void join(Loop& loop, Track track);
  std::optional<std::future<Answer>> watcher_;
  std::optional<Instant> last_start_;
  std::vector<std::pair<Track, std::string>> join_failures_;
};

// meta.json's sources gain "mic" in front when they lack it; failures are ignored.
void note_mic_in_sources(const core::contract::session::Session& session);

}  // namespace quorvel::daemon
