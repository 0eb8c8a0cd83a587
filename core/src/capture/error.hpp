#pragma once
// The error of every capture operation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "capture/types.hpp"
#include "log/cause.hpp"

namespace core::capture {

// Where an opening was refused. Each is a fixed word that ends the cause's code path.
namespace step {
inline constexpr std::string_view connect = "connect";              // the sound server cannot be reached
inline constexpr std::string_view output_device = "output_device";  // no default output to monitor
inline constexpr std::string_view device_start = "device_start";    // the system track's stream did not start
inline constexpr std::string_view no_input = "no_input";            // no microphone to record
inline constexpr std::string_view engine_start = "engine_start";    // the microphone's stream did not start
inline constexpr std::string_view permission_thread = "permission_thread";
inline constexpr std::string_view replay = "replay";
inline constexpr std::string_view tone = "tone";
}  // namespace step

class CaptureError {
 public:
  struct Denied {
    Which track;
  };
  struct NoAnswer {
    Which track;
  };
  struct OsRefused {
    std::optional<Which> track;
    std::string_view step;  // one of the words above
    std::optional<std::int32_t> status;
    std::string detail;
  };
  struct Unsupported {};
  using Value = std::variant<Denied, NoAnswer, OsRefused, Unsupported>;

  CaptureError(Value v) : v_(std::move(v)) {}
  static CaptureError denied(Which track) { return Value{Denied{track}}; }
  static CaptureError no_answer(Which track) { return Value{NoAnswer{track}}; }
  static CaptureError refused(std::string_view step, std::string detail, std::optional<std::int32_t> status = {},
                              std::optional<Which> track = {}) {
    return Value{OsRefused{track, step, status, std::move(detail)}};
  }

  const Value& value() const { return v_; }
  // The track the error is about, when it names one.
  std::optional<Which> track() const;
  // Fills in the track of an os_refused error made below a track's opening.
  CaptureError& on_track(Which track);

  std::string message() const;
  log::Cause cause() const;

 private:
  Value v_;
};

}  // namespace core::capture
