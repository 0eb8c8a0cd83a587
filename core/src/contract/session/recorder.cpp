/*
 * Decides whether a meeting is still being recorded, in two steps: first the device name, then the
 * pid. The device comes first because a pid from another computer could match an unrelated process
 * here.
 */
#include "contract/session/recorder.hpp"

#include <climits>

#include "contract/session/session.hpp"

namespace core::contract::session {

bool recorded_elsewhere(std::string_view recorded_on, const platform::ThisDevice& here) {
  // An empty name counts as this computer, so an unreadable meta.json leaves the decision to the
  // pid.
  return !recorded_on.empty() && !here.is(recorded_on);
}

Recorder recorder_of(std::optional<std::uint32_t> pid, std::string_view recorded_on, const platform::ThisDevice& here) {
  if (recorded_elsewhere(recorded_on, here)) return Recorder::elsewhere;
  // A pid above the signed range names no single process.
  if (!pid || *pid > static_cast<std::uint32_t>(INT32_MAX)) return Recorder::gone;
  // Without the bound above, 4294967295 would become -1 in this cast.
  return platform::pid_alive(static_cast<std::int32_t>(*pid)) ? Recorder::alive : Recorder::gone;
}

Recorder recorder_of(const Session& meeting, const State& state, const platform::ThisDevice& here) {
  auto meta = meeting.read_meta();
  return recorder_of(state.pid, meta ? std::string_view(meta->device.name) : std::string_view(), here);
}

}  // namespace core::contract::session
