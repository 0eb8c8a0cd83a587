/*
 * Picks the replay or the live sound server for each question, keeping no state of its own. The
 * functions that choose test replay_in_use first and fall through to the pulse code when it gives
 * nothing. Nothing remembers the choice made by open, so the variable has to stay the same while a
 * capture is in use, or the later answers describe the other source.
 */
#include "capture.hpp"

#include <cstdlib>
#include <string>

#include "capture/pulse/capture.hpp"
#include "capture/pulse/permission.hpp"
#include "capture/pulse/tone.hpp"
#include "capture/replay/entry.hpp"
#include "capture/replay/replay.hpp"
#include "platform/env.hpp"
#include "text/utf8.hpp"

namespace core::capture {

namespace {

// The variable's value, broken UTF-8 replaced; none when it is not set. Set
// but empty, it still means a replay (of nothing).
std::optional<std::string> replay_value() {
  auto raw = platform::env_value(replay::variable);
  if (!raw) return std::nullopt;
  return text::utf8::replaced(*raw);
}

// The value when it is set and not empty.
std::optional<std::string> replay_in_use() {
  auto value = replay_value();
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::unique_ptr<Capture>, CaptureError> open(const Request& request) {
  if (auto value = replay_in_use()) {
    // The string is moved into the replay, so value must not be read after this call.
    auto r = replay::Replay::open(std::move(*value), request);
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<Capture>(std::move(*r));
  }
  auto live = pulse::PulseCapture::open(request);
  if (!live) return std::unexpected(live.error());
  return std::unique_ptr<Capture>(std::move(*live));
}

Standing ask(Which track) {
  if (auto value = replay_in_use()) return replay::ask(*value, track);
  return pulse::permission::ask(track);
}

Standing standing(Which track) {
  if (auto value = replay_in_use()) return replay::standing(*value, track);
  return pulse::permission::standing(track);
}

bool cancels_echo() {
  if (auto value = replay_in_use()) return replay::cancels_echo(*value);
  return true;
}

std::optional<std::chrono::nanoseconds> replay_read_delay(Which track) {
  auto value = replay_value();
  if (!value) return std::nullopt;
  // An empty value still reaches replay::read_delay as an empty string, although open and ask go
  // live for it.
  return replay::read_delay(*value, track);
}

bool replaying() { return replay_value().has_value(); }

std::expected<float, CaptureError> hear_a_tone(const std::filesystem::path& folder) {
  // Goes to the sound server even while a replay is set.
  return pulse::hear_a_tone(folder);
}

}  // namespace core::capture
