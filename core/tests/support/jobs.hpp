#pragma once
// Owed intelligence jobs as a meeting's state queues them: new, or claimed by
// a process.
#include <cstdint>
#include <optional>
#include <string>

#include "contract/session/queue.hpp"

namespace test_support {

// A new job: no tries, nobody at work on it.
inline core::contract::session::Pending job(core::contract::session::Kind kind, std::string lang,
                                            std::optional<std::string> range = std::nullopt) {
  return core::contract::session::Pending::new_(kind, std::move(lang), std::move(range));
}

// The job marked as worked on by `pid` since `since`; the mark tells nothing more.
inline core::contract::session::Pending claimed(core::contract::session::Pending p, std::uint32_t pid,
                                                std::string since) {
  core::contract::session::Running r;
  r.pid = pid;
  r.since = std::move(since);
  p.running = std::move(r);
  return p;
}

}  // namespace test_support
