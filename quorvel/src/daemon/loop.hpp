#pragma once
// The recorder's main loop while a meeting is recorded live: each turn takes
// one batch of audio, keeps every track on the wall clock (silence fills what
// a track did not deliver), feeds the pipeline, watches silent tracks, late
// permissions and interruptions, starts interval summaries, serves a few
// control requests and checks whether the recording ends.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/session.hpp"
#include "daemon/options.hpp"
#include "daemon/summary.hpp"
#include "daemon/watch.hpp"
#include "log/run_log.hpp"
#include "pipeline/chain.hpp"
#include "pipeline/live.hpp"
#include "pipeline/preview.hpp"
#include "run/failure.hpp"
#include "run/segments.hpp"

namespace quorvel::daemon {

namespace session = core::contract::session;

// Whether a track was heard, and whether it is declared silent.
struct SilenceWatch {
  Instant since{};
  bool not_expected = false;
  bool heard = false;
  bool declared = false;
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
// permission watch work on it between turns.
struct Loop {
  const session::Session& session;
  const Options& options;
  const core::clock::Clock& clock;
  const core::log::RunLog* run_log = nullptr;
  core::capture::Capture& capture;
  core::pipeline::Chain& chain;
  std::shared_ptr<core::pipeline::preview::Hub> hub;
  std::optional<socket::unix::Listener>& listener;

  std::vector<Track> tracks;  // every track of the meeting, mic first
  std::vector<Track> no_permission;
  std::vector<Track> rejoined;
  std::vector<session::JoinedLate> joined_late;
  Stretches mic_off;
  Stretches paused;
  std::optional<bool> mic_on_resume;
  core::clock::Time start_wall{};
  Instant start_instant{};
  std::map<Track, SilenceWatch> watches;
  std::map<Track, core::clock::Time> last_audio;
  std::optional<PendingInterruption> interruption;

  // The segment files.
  core::audio::segments::Segments segments;
  std::vector<run::segments::Open> open_segments;  // at most one per track
  std::uint32_t lost_segments = 0;
  double segment_length_s = run::segments::default_length_s;

  PermissionWatch permission;
  Summaries summaries;

  bool mic_off_now() const { return !mic_off.empty() && !mic_off.back().to_s; }
  bool paused_now() const { return !paused.empty() && !paused.back().to_s; }
  bool holds(Track t) const;
  double at_s() const;
  void event(std::string_view name, const core::log::Fields& fields) const;
  run::segments::Book book();
  // The track's open segment, or null.
  run::segments::Open* open_of(Track t);
  // Begins a segment of the track at its fed position unless one is open.
  void begin_segment(Track t);
  // Takes the track's segment out and seals it.
  void seal_segment(Track t);
  void seal_all();
};

// What the recording ended with, for finishing it.
struct Ended {
  core::pipeline::Outcome outcome;
  session::AudioManifest manifest;
  double position_s = 0.0;
  core::clock::Time stopped_at{};
  std::optional<session::StopReason> reason;
  std::optional<core::pipeline::stats::Stats> stats;
  // The interval summary still running when the capture ended.
  std::optional<pid_t> summary_child;
};

// `live`: the pipeline's configuration, none to record without transcription.
std::expected<Ended, run::Failure> run(const session::Session& session, const Options& options, Opened opened,
                                       std::optional<core::pipeline::live::Config> live,
                                       const core::clock::Clock& clock, const core::log::RunLog* run_log);

// The fields of a capture error in an event: `error` ("denied", "no_answer"
// or "os_refused"), then those of its cause.
core::log::Fields capture_fields(const core::capture::CaptureError& err);

// The failure of a pipeline that cannot start or close.
run::Failure pipeline_failure(const core::pipeline::PipelineError& err, strings::Lang lang,
                              std::string_view recognizer);

}  // namespace quorvel::daemon
