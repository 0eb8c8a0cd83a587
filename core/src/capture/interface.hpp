#pragma once
// The seam between the recorder and its audio sources: live capture of the
// sound server or the replay of recorded files. The recorder owns one capture
// object and uses it from one thread.
#include <chrono>
#include <expected>
#include <optional>
#include <vector>

#include "capture/error.hpp"
#include "capture/types.hpp"
#include "contract/session/enums.hpp"

namespace core::capture {

class Capture {
 public:
  virtual ~Capture() = default;

  // The tracks open now, mic first.
  virtual std::vector<Which> tracks() const = 0;
  // What the sources delivered: returns as soon as a pass finds a block or an
  // interruption (a replay also at its end), else empty once `timeout` passed.
  virtual Polled poll(std::chrono::nanoseconds timeout) = 0;
  // After an interruption: closes everything and opens the wanted tracks again.
  [[nodiscard]] virtual std::expected<void, CaptureError> rebuild() = 0;
  // Opens a track that is not open; it is wanted from then on.
  [[nodiscard]] virtual std::expected<void, CaptureError> join(Which track) = 0;
  // Closes a track and stops wanting it; refused, the track stays as it was.
  [[nodiscard]] virtual std::expected<void, CaptureError> leave(Which track) = 0;
  // Stops delivering audio from every track.
  virtual void stop() = 0;
  // Overrides of the recorder's segment length and summary interval; none for live capture.
  virtual std::optional<std::chrono::nanoseconds> segment_every() const = 0;
  virtual std::optional<std::chrono::nanoseconds> summary_every() const = 0;
  // Where the computer's sound comes out now, when that can be told.
  virtual std::optional<contract::session::Output> output() = 0;
};

}  // namespace core::capture
