#pragma once
// What the recorder's main loop keeps from turn to turn. The request handler,
// the permission watch and the interval summaries work on it between turns;
// each concern defines its own part in its own source, through this header.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/error.hpp"
#include "clock.hpp"
#include "clock/steady.hpp"
#include "contract/session/session.hpp"
#include "log/run_log.hpp"
#include "pipeline/chain.hpp"
#include "pipeline/preview.hpp"
#include "run/daemon/options.hpp"
#include "run/daemon/silence.hpp"
#include "run/segments.hpp"

namespace quorvel::daemon {

namespace session = core::contract::session;

struct Loop;

// Tracks refused at the start are probed again in the background, every 5 s
// at most, and joined as soon as their permission arrives (watch.cpp).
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

// Interval summaries while a meeting records: at each interval the recorder
// starts `_summary` for what was said since the last one, as an ordinary
// child with its streams on /dev/null, and never waits for it (summary.cpp).
class Summaries {
 public:
  // The interval: the capture's override, else the library's setting.
  void set_up(const Loop& loop);
  // One step of the turn, while the stop flag is clear and the meeting not paused.
  void step(Loop& loop);
  // At the end: a finished child is reaped; one still running is left to
  // itself, to write its summary when it is done.
  void end(Loop& loop);

  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  void reap(Loop& loop);
  std::chrono::nanoseconds interval_ = std::chrono::seconds(300);
  core::clock::Time next_{};
  std::optional<pid_t> child_;
  std::string lang_ = "en";
};

struct PendingInterruption {
  Instant first{};
  std::uint32_t further = 0;
  core::capture::Interruption why = core::capture::Interruption::input_device_changed;
};

// How many connections one turn serves at most: a flood of clients waits for
// later turns instead of holding up the audio.
inline constexpr std::size_t requests_per_turn = 8;

// Everything the loop keeps from turn to turn; the request handler and the
// permission watch work on it between turns. Built with designated
// initialisers: the references, then whatever does not start empty.
struct Loop {
  const session::Session& session;
  const Options& options;
  const core::clock::Clock& clock;
  // What ages and waits in the loop: silent tracks, permission rounds, rebuilds.
  const core::clock::SteadyClock& steady;
  const core::log::RunLog* run_log = nullptr;
  core::capture::Capture& capture;
  core::pipeline::Chain& chain;
  std::shared_ptr<core::pipeline::preview::Hub> hub;
  std::optional<socket::unix::Listener>& listener;

  std::vector<Track> tracks;  // every track of the meeting, mic first
  std::vector<Track> no_permission;
  std::vector<Track> rejoined{};
  std::vector<session::JoinedLate> joined_late{};
  Stretches mic_off;
  Stretches paused{};
  std::optional<bool> mic_on_resume{};
  core::clock::Time start_wall{};
  Instant start_instant{};
  Watches watches{};
  std::map<Track, core::clock::Time> last_audio{};
  std::optional<PendingInterruption> interruption{};

  // The segment files.
  core::audio::segments::Segments segments;
  std::vector<run::segments::Open> open_segments{};  // at most one per track
  std::uint32_t lost_segments = 0;
  double segment_length_s = run::segments::default_length_s;

  PermissionWatch permission{};
  Summaries summaries{};
  // Takes in what the capture holds for every track since the turn's poll,
  // as a turn does: asked before a track is let go, so that the audio heard
  // up to the moment it goes is written, not dropped with it.
  std::function<void()> take_in_flight{};

  bool mic_off_now() const { return core::contract::session::open_now(mic_off); }
  bool paused_now() const { return core::contract::session::open_now(paused); }
  bool holds(Track t) const;
  double at_s() const;
  void event(std::string_view name, const core::log::Fields& fields) const;
  Told told() const { return {session, clock, run_log}; }
  run::segments::Book book();
  // The track's open segment, or null.
  run::segments::Open* open_of(Track t);
  // Begins a segment of the track at its fed position unless one is open.
  void begin_segment(Track t);
  // Takes the track's segment out and seals it.
  void seal_segment(Track t);
  void seal_all();
};

// The fields of a capture error in an event: `error` ("denied", "no_answer"
// or "os_refused"), then those of its cause.
core::log::Fields capture_fields(const core::capture::CaptureError& err);

}  // namespace quorvel::daemon
