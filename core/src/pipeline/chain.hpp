#pragma once
// What a recording feeds with its audio. `Live` transcribes; `Silent` only
// keeps the meeting's clock, state and view when no recogniser can be loaded.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/types.hpp"
#include "clock.hpp"
#include "contract/session/enums.hpp"
#include "io/error.hpp"
#include "log/cause.hpp"
#include "pipeline/stats.hpp"
#include "speech/error.hpp"

namespace core::pipeline {

using contract::session::Output;
using contract::session::Track;

// A speech engine that cannot be created, a meeting file that cannot be
// written, or a worker thread that ended by an unexpected failure.
class PipelineError {
 public:
  struct WorkerFailed {
    std::string what;
  };
  using Kind = std::variant<speech::SpeechError, io::Error, WorkerFailed>;
  PipelineError(speech::SpeechError e) : kind_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  PipelineError(io::Error e) : kind_(std::move(e)) {}             // NOLINT(google-explicit-constructor)
  PipelineError(WorkerFailed e) : kind_(std::move(e)) {}          // NOLINT(google-explicit-constructor)

  const Kind& kind() const { return kind_; }
  const speech::SpeechError* engine() const { return std::get_if<speech::SpeechError>(&kind_); }
  const io::Error* io() const { return std::get_if<io::Error>(&kind_); }
  const WorkerFailed* worker_failed() const { return std::get_if<WorkerFailed>(&kind_); }
  std::string message() const;
  log::Cause cause() const;

 private:
  Kind kind_;
};

// What closing a chain reports.
struct Outcome {
  std::optional<double> transcribed_s;  // end of the last line written
  std::optional<stats::Stats> stats;
  std::uint64_t utterances = 0;
  std::uint64_t recognised = 0;
  std::uint64_t speakers = 0;
  double audio_s = 0.0;
  bool stopped_early = false;
};

class Chain {
 public:
  virtual ~Chain() = default;
  // The meeting's wall-clock start; called once, right after creation.
  virtual void started_at(std::optional<clock::Time> start) = 0;
  // Audio; each block goes to the leg of its track.
  virtual void feed(std::vector<capture::Block> blocks) = 0;
  // How far the wall clock has run.
  virtual void clock_at(clock::Time now) = 0;
  // Fills silence into tracks behind the wall clock; the largest gap filled, in samples.
  virtual std::uint64_t catch_up(clock::Time now) = 0;
  // Seconds of audio taken in on the furthest track.
  virtual double position_s() const = 0;
  // Samples taken in on a track.
  virtual std::uint64_t fed(Track track) const = 0;
  // Flushes, stops the threads and reports; the chain is done with afterwards.
  [[nodiscard]] virtual std::expected<Outcome, PipelineError> close(double duration_s) = 0;
  // The meeting's view is to be written again soon.
  virtual void refresh_view() = 0;
  // Where the computer's sound comes out from this microphone position on.
  virtual void output(std::uint64_t at, Output kind) = 0;
  // Whether a track is being recorded (off while muted or paused).
  virtual void recording(Track track, bool on) = 0;
  // Why the chain stopped transcribing before `close`, when it did: the
  // transcript could not be written. Nothing it is fed is heard after that.
  virtual const PipelineError* failed() { return nullptr; }
};

inline Track track_of(capture::Which which) { return which == capture::Which::mic ? Track::mic : Track::system; }

}  // namespace core::pipeline
