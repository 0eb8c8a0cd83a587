#pragma once
// Capture from recorded files: one 16 kHz mono WAV file per track, handed out
// in blocks as the replay clock advances, so that a recording of files
// behaves like a live one. Device changes, lost capture, stretches of nothing
// and output changes happen where the tracks' entries put them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/interface.hpp"
#include "capture/replay/entry.hpp"

namespace core::capture::replay {

// The replay clock's source of monotonic time; tests hand in one that moves
// only when slept on.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual Instant now() = 0;
  virtual void sleep_until(Instant when) = 0;
  void sleep_for(std::chrono::nanoseconds d) { sleep_until(now() + d); }
};
std::shared_ptr<Ticker> steady_ticker();

// Reads a 16 kHz mono 16-bit WAV file within the limit; every failure is
// os_refused "replay" without a track.
[[nodiscard]]
std::expected<std::vector<float>, CaptureError> read_wav_by(const std::filesystem::path& path,
                                                           std::chrono::nanoseconds limit);

class Replay final : public Capture {
 public:
  [[nodiscard]]
  static std::expected<std::unique_ptr<Replay>, CaptureError> open(std::string value, const Request& request,
                                                                   std::shared_ptr<Ticker> ticker = steady_ticker());

  std::vector<Which> tracks() const override;
  Polled poll(std::chrono::nanoseconds timeout) override;
  [[nodiscard]] std::expected<void, CaptureError> rebuild() override;
  [[nodiscard]] std::expected<void, CaptureError> join(Which track) override;
  [[nodiscard]] std::expected<void, CaptureError> leave(Which track) override;
  void stop() override;
  std::optional<std::chrono::nanoseconds> segment_every() const override { return segment_; }
  std::optional<std::chrono::nanoseconds> summary_every() const override { return summary_; }
  std::optional<contract::session::Output> output() override;

 private:
  struct Leg {
    std::optional<double> at, capture_lost_at, nothing_from;
    std::vector<std::pair<double, double>> nothing;
    std::vector<float> samples;
    std::uint64_t cursor = 0;
    Which track = Which::mic;
    bool at_fired = false;
    bool lost_fired = false;
  };

  explicit Replay(std::shared_ptr<Ticker> ticker) : ticker_(std::move(ticker)) {}
  static Leg leg_of(const Entry& entry, Which track, std::vector<float> samples);
  // The replay clock, in seconds since it started.
  double clock() const;
  // The replay clock's position cut down to a whole block.
  std::uint64_t block_position() const;
  // Hands out what the leg has up to the clock; gives whether a block was made.
  bool hand_out(Leg& leg, double f, Instant now, Polled& out);
  bool ended(double f) const;

  std::shared_ptr<Ticker> ticker_;
  std::vector<Leg> legs_;
  std::string value_;
  std::vector<std::pair<double, contract::session::Output>> outputs_;
  Instant started_{};
  std::chrono::nanoseconds open_within_{};
  std::optional<Instant> backlog_until_;
  std::optional<std::chrono::nanoseconds> stall_after_poll_, segment_, summary_;
  std::uint64_t total_ = 0;
  bool from_first_poll_ = false;
  bool lost_ = false;
  bool stopped_ = false;
};

}  // namespace core::capture::replay
