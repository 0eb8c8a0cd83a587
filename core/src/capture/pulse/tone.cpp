/*
 * Plays a faint tone into a temporary null output and measures what that output's monitor records.
 * The tone goes through a WAV file on the way, so writing and reading it are exercised too. The
 * order matters: the output must exist before its monitor is opened, and the monitor must be
 * recording before playback starts. Cleanup runs the other way, with the player gone first, then
 * the recording closed and the output unloaded last.
 */
#include "capture/pulse/tone.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include "audio/wav.hpp"
#include "capture/pulse/server.hpp"
#include "capture/pulse/tap.hpp"

namespace core::capture::pulse {

namespace {

using Clock = std::chrono::steady_clock;

// Our playback stream: connected to one sink, written once, drained.
class Player {
 public:
  explicit Player(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  // Also cleans up after a `start` that failed half-way. The state callback and the drain both
  // point at this object, so they are detached under the loop's lock before the stream is let go.
  ~Player() {
    if (!stream_) return;
    Server::Locked lock(*server_);
    lib().pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (drain_) {
      lib().pa_operation_cancel(drain_);
      lib().pa_operation_unref(drain_);
    }
    lib().pa_stream_disconnect(stream_);
    lib().pa_stream_unref(stream_);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  std::expected<void, CaptureError> start(const std::string& sink, Instant deadline) {
    const pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, rate, 1};
    {
      Server::Locked lock(*server_);
      stream_ = lib().pa_stream_new(server_->context(), "Tone", &ss, nullptr);
      if (!stream_) return refused("pa_stream_new");
      lib().pa_stream_set_state_callback(stream_, &Player::on_state, this);
      if (lib().pa_stream_connect_playback(stream_, sink.c_str(), nullptr, static_cast<pa_stream_flags_t>(0), nullptr,
                                     nullptr) < 0)
        return refused("pa_stream_connect_playback");
    }
    // The wait's result is not needed: after a timeout or a lost server the state is still
    // "creating", which the check below refuses.
    server_->wait(deadline, [&] { return state_ != PA_STREAM_UNCONNECTED && state_ != PA_STREAM_CREATING; });
    std::lock_guard lock(server_->mutex());
    if (state_ != PA_STREAM_READY)
      return std::unexpected(CaptureError::refused(step::tone, "the tone's stream never reached the sound server"));
    return {};
  }

  // Queues every sample and waits until the server has played them.
  bool play(const std::vector<float>& samples, Instant deadline) {
    {
      Server::Locked lock(*server_);
      // Without a free callback the library copies the samples, so the vector need not outlive the
      // call. The size is in bytes: 16,000 samples make 64,000.
      if (lib().pa_stream_write(stream_, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return false;
      // The drain is acknowledged only after the queued audio has played; the callback runs on the
      // loop's thread and wakes the wait below.
      drain_ = lib().pa_stream_drain(
          stream_,
          [](pa_stream*, int, void* ud) {
            auto* self = static_cast<Player*>(ud);
            {
              std::lock_guard lock(self->server_->mutex());
              self->drained_ = true;
            }
            self->server_->wake();
          },
          this);
    }
    return server_->wait(deadline, [&] { return drained_; });
  }

 private:
  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<Player*>(ud);
    {
      std::lock_guard lock(self->server_->mutex());
      self->state_ = lib().pa_stream_get_state(s);
    }
    self->server_->wake();
  }

  // Called with the loop's lock still held, so the error number is that of the call that just
  // failed.
  std::unexpected<CaptureError> refused(std::string_view call) {
    const int err = lib().pa_context_errno(server_->context());
    return std::unexpected(CaptureError::refused(step::tone, fmt::format("{}: {}", call, error_text(err)), err));
  }

  std::shared_ptr<Server> server_;
  pa_stream* stream_ = nullptr;
  pa_operation* drain_ = nullptr;
  pa_stream_state_t state_ = PA_STREAM_UNCONNECTED;  // under the server's mutex
  bool drained_ = false;                             // under the server's mutex
};

// A null output that lives as long as this value.
class TempSink {
 public:
  TempSink(std::shared_ptr<Server> server, std::uint32_t module) : server_(std::move(server)), module_(module) {}
  // Takes a fresh deadline, since the ones used earlier may have passed by now. The shared pointer
  // keeps the connection open for the unloading.
  ~TempSink() { server_->unload_module(module_, Clock::now() + std::chrono::seconds(2)); }
  TempSink(const TempSink&) = delete;
  TempSink& operator=(const TempSink&) = delete;

 private:
  std::shared_ptr<Server> server_;
  std::uint32_t module_;
};

}  // namespace

std::vector<float> tone() {
  std::vector<float> out(16'000, 0.0f);
  // At 16 kHz a 1000 Hz cycle takes 16 samples, so 4,800 samples hold 300 full cycles and n = 4 is
  // the first crest. The tone ends at sample 12,800, leaving 3,200 silent ones.
  for (std::size_t n = 0; n < 4'800; ++n)
    out[8'000 + n] =
        std::sin(static_cast<float>(n) * 1000.0f * 2.0f * std::numbers::pi_v<float> / 16000.0f) * 0.001f;
  return out;
}

std::expected<float, CaptureError> hear_a_tone(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "tone.wav";
  if (auto written = audio::write_wav(file, tone()); !written)
    return std::unexpected(
        CaptureError::refused(step::tone, fmt::format("{}: {}", file.string(), written.error().message())));
  auto played = audio::read_wav(file);
  if (!played)
    return std::unexpected(
        CaptureError::refused(step::tone, fmt::format("{}: {}", file.string(), played.error().message())));

  auto server = Server::connect(Clock::now() + std::chrono::seconds(2));
  if (!server) return std::unexpected(server.error());
  // The process id tells concurrent programs apart and the counter repeated tests in one: process
  // 4242 gets names ending in 4242_0, then 4242_1.
  static std::atomic<unsigned> made{0};
  const std::string sink = fmt::format("quorvel_tone_{}_{}", ::getpid(), made++);
  auto module = (*server)->load_module(
      "module-null-sink", fmt::format("sink_name={} norewinds=1 sink_properties=device.description=Quorvel-tone", sink),
      Clock::now() + std::chrono::seconds(2));
  if (!module)
    return std::unexpected(CaptureError::refused(
        step::tone, "the tone's own output could not be made: " + error_text(module.error()), module.error()));
  // From here on each return unloads the module. Declared before the monitor and the player, it is
  // destroyed after both.
  TempSink temp(*server, *module);

  auto delivered = std::make_shared<Delivered>();
  auto monitor = open_monitor_of(*server, sink, delivered, Clock::now() + std::chrono::seconds(2));
  if (!monitor) return std::unexpected(monitor.error());
  {
    Player player(*server);
    if (auto started = player.start(sink, Clock::now() + std::chrono::seconds(2)); !started)
      return std::unexpected(started.error());
    // A playback that does not finish is not an error by itself; the peak shows what was heard.
    player.play(played->samples, Clock::now() + std::chrono::seconds(5));
    // Recording runs behind playback, so the last fragments get time to arrive before the monitor
    // is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Stops the callbacks, so the samples are final when they are scanned. The peak stays 0 if none
  // came.
  monitor->stream.close();
  float peak = 0.0f;
  std::lock_guard lock(delivered->mutex);
  for (float s : delivered->samples) peak = std::max(peak, std::fabs(s));
  return peak;
}

}  // namespace core::capture::pulse
