#pragma once
// Live capture on the Linux sound server: at most one microphone stream and
// one monitor of the default output, one leg per open track that turns the
// source's samples into 16 kHz blocks, and a watch for what breaks live
// capture: the default input or output changing, a device going away, the
// server going away, and the computer sleeping.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/resample.hpp"
#include "capture/delivered.hpp"
#include "capture/interface.hpp"
#include "capture/pulse/mic.hpp"
#include "capture/pulse/server.hpp"
#include "capture/pulse/tap.hpp"

namespace core::capture::pulse {

class PulseCapture final : public Capture {
 public:
  // The wall clock that sleep is told by, against the steady clock; tests hand in their own.
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  [[nodiscard]]
  static std::expected<std::unique_ptr<PulseCapture>, CaptureError> open(const Request& request,
                                                                         WallClock wall = {});

  std::vector<Which> tracks() const override;
  Polled poll(std::chrono::nanoseconds timeout) override;
  [[nodiscard]] std::expected<void, CaptureError> rebuild() override;
  [[nodiscard]] std::expected<void, CaptureError> join(Which track) override;
  [[nodiscard]] std::expected<void, CaptureError> leave(Which track) override;
  void stop() override;
  std::optional<std::chrono::nanoseconds> segment_every() const override { return std::nullopt; }
  std::optional<std::chrono::nanoseconds> summary_every() const override { return std::nullopt; }
  std::optional<contract::session::Output> output() override;

 private:
  struct Leg {
    Leg(Which track, SharedDelivered delivered, std::uint32_t rate);
    audio::resample::Resampler resampler;
    std::vector<float> pending;  // 16 kHz samples not yet cut into blocks
    SharedDelivered delivered;
    Which track;
  };

  PulseCapture(const Request& request, WallClock wall);
  [[nodiscard]] std::expected<void, CaptureError> open_track(Which track);
  [[nodiscard]] std::expected<void, CaptureError> open_mic();
  [[nodiscard]] std::expected<void, CaptureError> open_system();
  [[nodiscard]] std::expected<void, CaptureError> ensure_server();
  void close_all();
  void drop_legs(Which track);
  // The default input and output as the server tells them; none without a server.
  std::optional<std::string> default_source() const;
  std::optional<std::string> default_sink() const;
  void check(Polled& out, bool& device_changed);

  std::vector<Leg> legs_;
  WallClock wall_;
  Request request_;
  Instant deadline_;
  Instant last_check_;
  std::chrono::system_clock::time_point last_wall_;
  std::optional<std::string> input_device_;   // the default input seen last
  std::optional<std::string> output_device_;  // the default output seen last
  bool server_lost_told_ = false;
  bool stream_loss_told_ = false;  // a stream's end was told since the tracks opened
  std::shared_ptr<Server> server_;
  std::optional<Mic> mic_;
  std::optional<SystemTap> system_;
};

}  // namespace core::capture::pulse
