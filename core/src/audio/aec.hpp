#pragma once
// Echo canceller: removes the far end (the system track) from the microphone
// track at 16 kHz in 10 ms frames. The cancelling is the WebRTC audio
// processing library's echo canceller; around it this decides whether
// cleaning helps at all (off at start, on when the library reports a real
// echo reduction or the loudness onsets of the two tracks line up, off with
// headphones or when it has no effect for long), how far ahead of the
// microphone the far end is fed, how long to hold the start of a meeting
// until the first decision, and, for a whole recording, a look-ahead that
// lets a switch-on apply to what came before it.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/session/enums.hpp"

namespace core::audio::aec {

inline constexpr std::size_t FRAME = 160;  // 10 ms at 16 kHz
// How many samples the library's output lags its input.
inline constexpr std::uint64_t DELAY_FILL = 112;
// Far-end lead at start, in samples.
inline constexpr std::int64_t START_LEAD = 1280;
// The echo paths the library follows by itself: total render-to-capture
// delays from RESIDUAL_FLOOR to RESIDUAL_FLOOR + RESIDUAL_REACH samples.
inline constexpr std::int64_t RESIDUAL_FLOOR = 320;
inline constexpr std::int64_t RESIDUAL_REACH = 7680;
// The library's echo return loss enhancement before it has measured one.
inline constexpr int ERLE_ABSENT = -100;

// The reasons of a change, in code order.
enum class Why : std::uint8_t { erle = 0, aligned = 1, headphones = 2, no_effect = 3 };
std::string_view word(Why why);

// One change of the on/off state, at the output position where it takes effect.
struct Switch {
  std::uint64_t at = 0;
  Why why = Why::no_effect;
  bool on = false;
  bool operator==(const Switch&) const = default;
};

// The cancelling itself: one render and one capture call per frame, and the
// echo reduction measured so far.
class Engine {
 public:
  virtual ~Engine() = default;
  // The far-end frame; false when refused.
  virtual bool render(std::span<const float> frame) = 0;
  // The microphone frame, cleaned in place, with the delay by which the far
  // end was given ahead of it; false when refused.
  virtual bool capture(std::span<float> frame, int delay_ms) = 0;
  // The echo return loss enhancement in whole dB; nothing while absent.
  virtual std::optional<int> erle() = 0;
};

// The library's legacy echo canceller at 16 kHz (extended filter,
// delay-agnostic), every other stage off; null when it cannot be made.
std::unique_ptr<Engine> webrtc_engine();

// Level of each completed frame in dB after a 200 Hz high-pass (twice).
class LevelMeter {
 public:
  void push(std::span<const float> samples);
  // Frames measured so far, dropped ones included.
  std::uint64_t frames() const { return dropped_ + levels_.size(); }
  std::uint64_t dropped() const { return dropped_; }
  // The level of frame k; -70 when it is not stored.
  float level(std::int64_t k) const;
  bool stored(std::int64_t k) const;

 private:
  std::deque<float> levels_;
  std::uint64_t dropped_ = 0;
  double energy_ = 0;
  std::uint64_t count_ = 0;
  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0, z1_ = 0, z2_ = 0, w1_ = 0, w2_ = 0;
};

class Canceller {
 public:
  using Output = contract::session::Output;

  // With the library's canceller; null when it cannot be made (the caller
  // then runs without cancelling).
  static std::unique_ptr<Canceller> make();
  explicit Canceller(std::unique_ptr<Engine> engine);

  void push_mic(std::span<const float> samples);
  void push_far(std::span<const float> samples);
  // The output device kind from this microphone position on; later entries go.
  void note_output(std::uint64_t position, Output kind);
  // For a whole recording: switch-ons apply to pending output too.
  void look_ahead();
  // Processes every frame the queues allow; with flush, missing far-end audio
  // counts as silence.
  void run(bool flush);
  // Processes everything: the output is then exactly as long as the input.
  void finish();

  std::vector<float> take_output() { return std::exchange(output_, {}); }
  std::vector<Switch> take_switches() { return std::exchange(switches_, {}); }
  // Where the emitted source changed: (output position, raw).
  const std::vector<std::pair<std::uint64_t, bool>>& modes() const { return modes_; }
  bool on() const { return on_; }
  // Microphone samples pushed, and that count when far-end audio last came.
  std::uint64_t mic_in() const { return mic_in_; }
  std::uint64_t mic_in_at_far() const { return mic_in_at_far_; }
  std::size_t mic_queued() const { return mic_queue_.size(); }
  // Output samples emitted so far.
  std::uint64_t out_pos() const { return out_pos_; }
  std::int64_t lead() const { return lead_; }

 private:
  struct LookAhead {
    std::deque<float> clean;
    std::deque<float> raw;
    std::deque<bool> mode;  // true: raw
    std::uint64_t first = 0;
    std::uint64_t remarkable_end = 0;
  };

  void step(bool flush);
  std::optional<Output> output_at(std::uint64_t position) const;
  void emit(std::span<const float> clean, std::span<const float> raw, bool raw_mode);
  void record_mode(bool raw_mode);
  void switch_on(Why why, std::uint64_t from);
  void commit(std::uint64_t upto);
  void estimate_lead();
  void trim_far();
  void drop_far_before(std::uint64_t keep);

  std::unique_ptr<Engine> engine_;
  std::deque<float> mic_queue_;
  std::deque<float> far_queue_;
  std::uint64_t far_base_ = 0;
  std::uint64_t far_end_ = 0;
  std::uint64_t mic_in_ = 0;
  std::uint64_t mic_in_at_far_ = 0;
  std::uint64_t mic_pos_ = 0;
  std::int64_t lead_ = START_LEAD;
  std::deque<float> raw_delay_;
  std::uint64_t to_drop_ = DELAY_FILL;
  std::vector<float> output_;
  std::uint64_t out_pos_ = 0;
  std::vector<Switch> switches_;
  std::vector<std::pair<std::uint64_t, bool>> modes_;
  std::vector<std::pair<std::uint64_t, Output>> outputs_;
  std::vector<float> held_clean_;
  std::vector<float> held_raw_;
  LevelMeter mic_meter_;
  LevelMeter far_meter_;
  std::optional<LookAhead> look_ahead_;
  double erle_ = 0;
  std::uint64_t quiet_frames_ = 0;
  std::uint64_t active_far_ = 0;
  std::uint64_t frames_ = 0;
  bool on_ = false;
  bool settled_ = false;
  Why why_ = Why::no_effect;
  bool aligned_ = false;
  std::int64_t last_lag_ = 0;
};

}  // namespace core::audio::aec
