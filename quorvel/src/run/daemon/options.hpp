#pragma once
// What the recorder's daemon is opened with, and what the opening settled:
// the tracks, the control socket, the capture and the recording's start.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/interface.hpp"
#include "capture/types.hpp"
#include "clock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/state.hpp"
#include "socket/unix.hpp"
#include "strings/lang.hpp"

namespace quorvel::daemon {

using core::capture::Instant;
using core::capture::Standing;
using core::capture::Which;
using core::contract::session::Output;
using core::contract::session::Track;
using Stretches = std::vector<core::contract::session::MicOff>;

struct Options {
  std::filesystem::path audio_dir;
  std::chrono::nanoseconds open_within = std::chrono::seconds(8);
  bool mic = false;
  bool system = false;
  core::contract::session::Config config;
  std::function<Standing(Which)> probe;
  std::optional<core::clock::Time> deadline;
  strings::Lang lang = strings::Lang::en;
  // Where the control socket lives; none: the app-data folder's run folder.
  std::optional<std::filesystem::path> app_data;
};

struct Opened {
  std::vector<Track> tracks;         // every track of the meeting, mic first
  std::vector<Track> no_permission;  // refused at the start, mic first
  Stretches mic_off;
  std::optional<socket::unix::Listener> listener;
  std::unique_ptr<core::capture::Capture> capture;
  core::clock::Time start_wall{};
  Instant start_instant{};
  std::optional<Output> output;  // read at open when both tracks are recorded
  std::optional<Instant> output_at;
};

inline Which which_of(Track t) { return t == Track::mic ? Which::mic : Which::system; }
inline Track track_of(Which w) { return w == Which::mic ? Track::mic : Track::system; }

}  // namespace quorvel::daemon
