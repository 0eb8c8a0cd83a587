/*
 * Records the microphone and the system sound from the sound server and cuts what the streams
 * deliver into fixed-size blocks. Each open track has a Leg whose Delivered buffer is filled by
 * the stream and emptied by poll, which resamples the samples and keeps the remainder for the next
 * block. On the way, poll runs check for sleep, a lost server and changed default devices.
 * Interruptions are only reported here; the caller has to call rebuild to get working streams
 * again. Openings run on another thread under deadline_, which must be set anew before open_track.
 */
#include "capture/pulse/capture.hpp"

#include <algorithm>
#include <thread>

#include "capture/deadline.hpp"
#include "capture/pulse/output.hpp"

namespace core::capture::pulse {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto check_every = std::chrono::milliseconds(250);
constexpr auto between_passes = std::chrono::milliseconds(10);
constexpr auto slept_after = std::chrono::seconds(2);

// Gives zero once the deadline has passed. Tracks opened in one go share the deadline: with 5 s
// allowed and 3 s spent on the mic, the system track has 2 s left.
std::chrono::nanoseconds left_until(Instant deadline) {
  return std::max(std::chrono::nanoseconds{0}, deadline - Clock::now());
}

// The three ends of an opening run under a deadline, for one track.
template <class T>
std::expected<T, CaptureError> settle(std::expected<std::expected<T, CaptureError>, Unanswered> got, Which track) {
  // The outer error means the job produced no value; the inner one, handled below, is the
  // opening's own refusal.
  if (!got) {
    if (got.error() == Unanswered::expired) return std::unexpected(CaptureError::no_answer(track));
    return std::unexpected(CaptureError::refused(
        step::permission_thread, "the " + std::string(word(track)) + " capture thread stopped without an answer", {},
        track));
  }
  if (!*got) {
    CaptureError err = got->error();
    err.on_track(track);
    return std::unexpected(err);
  }
  return std::move(**got);
}

}  // namespace

PulseCapture::Leg::Leg(Which t, SharedDelivered d, std::uint32_t rate)
    : resampler(rate), delivered(std::move(d)), track(t) {
  pending.reserve(6400);
}

// An empty wall function falls back to the system clock. Members are initialised in the order the
// class declares them, so wall_ must be declared before last_wall_, which calls it.
PulseCapture::PulseCapture(const Request& request, WallClock wall)
    : wall_(wall ? std::move(wall) : WallClock([] { return std::chrono::system_clock::now(); })),
      request_(request),
      deadline_(Clock::now() + request.open_within),
      last_check_(Clock::now()),
      last_wall_(wall_()) {}

std::expected<std::unique_ptr<PulseCapture>, CaptureError> PulseCapture::open(const Request& request,
                                                                             WallClock wall) {
  std::unique_ptr<PulseCapture> c(new PulseCapture(request, std::move(wall)));
  // All or nothing: a refused track returns early, which destroys c and with it a track opened
  // before.
  for (Which track : request.tracks())
    if (auto opened = c->open_track(track); !opened) return std::unexpected(opened.error());
  return c;
}

std::expected<void, CaptureError> PulseCapture::ensure_server() {
  if (server_ && !server_->lost()) return {};
  server_.reset();
  // Cleared so that the loss of the next connection is reported again.
  server_lost_told_ = false;
  auto server = Server::connect(deadline_);
  if (!server) return std::unexpected(server.error());
  server_ = std::move(*server);
  return {};
}

std::expected<void, CaptureError> PulseCapture::open_track(Which track) {
  if (auto ready = ensure_server(); !ready) {
    CaptureError err = ready.error();
    return std::unexpected(err.on_track(track));
  }
  return track == Which::mic ? open_mic() : open_system();
}

std::expected<void, CaptureError> PulseCapture::open_mic() {
  auto delivered = std::make_shared<Delivered>();
  // The job holds its own copies of the server handle, buffer and deadline and never touches this
  // object, because after an expiry its thread runs on and may outlive it.
  auto mic = settle(with_deadline(left_until(deadline_),
                                  [server = server_, delivered, deadline = deadline_] {
                                    return open_mic_device(server, delivered, deadline);
                                  }),
                    Which::mic);
  if (!mic) return std::unexpected(mic.error());
  // The old leg and stream go only after the new device has opened, so a failed opening leaves
  // them in place. The new leg has a fresh buffer, so nothing left in the old one reaches it.
  drop_legs(Which::mic);
  legs_.emplace_back(Which::mic, delivered, mic->rate);
  mic_.reset();
  mic_.emplace(std::move(*mic));
  // The baseline that check compares the current default source with.
  input_device_ = default_source();
  return {};
}

std::expected<void, CaptureError> PulseCapture::open_system() {
  auto delivered = std::make_shared<Delivered>();
  auto tap = settle(with_deadline(left_until(deadline_),
                                  [server = server_, delivered, deadline = deadline_] {
                                    return open_system_device(server, delivered, deadline);
                                  }),
                    Which::system);
  if (!tap) return std::unexpected(tap.error());
  drop_legs(Which::system);
  legs_.emplace_back(Which::system, delivered, tap->rate);
  system_.reset();
  system_.emplace(std::move(*tap));
  output_device_ = default_sink();
  return {};
}

void PulseCapture::drop_legs(Which track) {
  std::erase_if(legs_, [&](const Leg& leg) { return leg.track == track; });
}

// Leaves request_ and the server connection alone, so rebuild still knows which tracks are wanted.
void PulseCapture::close_all() {
  stream_loss_told_ = false;
  mic_.reset();
  system_.reset();
  legs_.clear();
}

// A lost server and an empty name both read as none, the same state a reset input_device_ has, so
// check sees no change between them.
std::optional<std::string> PulseCapture::default_source() const {
  if (!server_ || server_->lost()) return std::nullopt;
  std::string name = server_->defaults().source;
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> PulseCapture::default_sink() const {
  if (!server_ || server_->lost()) return std::nullopt;
  std::string name = server_->defaults().sink;
  if (name.empty()) return std::nullopt;
  return name;
}

std::vector<Which> PulseCapture::tracks() const {
  std::vector<Which> out;
  for (const Leg& leg : legs_) out.push_back(leg.track);
  return out;
}

void PulseCapture::check(Polled& out, bool& device_changed) {
  const Instant now = Clock::now();
  // poll passes about every 10 ms, so most passes end here and the clocks and defaults are
  // compared only every 250 ms.
  if (now - last_check_ < check_every) return;
  const auto wall_now = wall_();
  const auto mono = now - last_check_;
  // A wall clock set back counts as no time passed. If the steady clock moved 250 ms and the wall
  // clock 10.25 s, the gap is 10 s, beyond slept_after, and a sleep is reported.
  const auto wall = std::max(std::chrono::system_clock::duration{0}, wall_now - last_wall_);
  last_check_ = now;
  last_wall_ = wall_now;
  // The steady clock stands still while the computer sleeps; the wall clock does not.
  if (std::chrono::duration_cast<std::chrono::nanoseconds>(wall) -
          std::chrono::duration_cast<std::chrono::nanoseconds>(mono) >=
      slept_after) {
    out.interruptions.push_back(Interruption::slept);
    return;
  }
  // A server that went away breaks both tracks at once: one interruption.
  if (server_ && server_->lost() && !server_lost_told_) {
    // Stays set until ensure_server connects again, so the loss is told once. Later checks go on
    // to the device comparison, where the names reset here equal the none that a lost server
    // gives, so no device change follows.
    server_lost_told_ = true;
    input_device_.reset();
    output_device_.reset();
    // Its streams may have told it first.
    if (!stream_loss_told_) device_changed = true;
    return;
  }
  if (request_.mic) {
    auto seen = default_source();
    if (seen != input_device_) {
      // Remembered at once, before anything is reopened, so one change is reported once and not at
      // every check.
      input_device_ = std::move(seen);
      device_changed = true;
    }
  }
  // A monitor hears one output only: a new default output leaves it hearing nothing.
  if (request_.system && system_) {
    auto seen = default_sink();
    if (seen != output_device_) {
      output_device_ = std::move(seen);
      device_changed = true;
    }
  }
}

// Makes at least one pass even with a zero timeout. The time is tested before the pause, so a call
// can return slightly after its timeout.
Polled PulseCapture::poll(std::chrono::nanoseconds timeout) {
  const Instant until = Clock::now() + timeout;
  Polled out;
  std::vector<float> taken;
  for (;;) {
    out.at = Clock::now();
    bool device_changed = false;
    for (Leg& leg : legs_) {
      std::optional<Instant> last;
      bool lost = false;
      bool strayed = false;
      {
        // The lock covers only the exchanges, so the stream's callback is not held up by
        // resampling. taken is empty at this point, which leaves the callback an empty vector to
        // append to.
        std::lock_guard lock(leg.delivered->mutex);
        last = std::exchange(leg.delivered->last, std::nullopt);
        taken.swap(leg.delivered->samples);
        lost = std::exchange(leg.delivered->lost, false);
        strayed = std::exchange(leg.delivered->strayed, false);
      }
      // Streams end together when the server goes: until the tracks are opened
      // again, one ended stream (or the server's loss) tells for all.
      if (strayed || (lost && !server_lost_told_ && !stream_loss_told_)) device_changed = true;
      if (lost) stream_loss_told_ = true;
      if (taken.empty()) continue;
      leg.resampler.push(taken, leg.pending);
      taken.clear();
      // Advances past whole blocks and erases them together afterwards: with two blocks and 5
      // samples pending, two blocks go out and 5 samples stay.
      std::size_t cut = 0;
      for (; leg.pending.size() - cut >= block_samples; cut += block_samples)
        out.blocks.push_back(Block{std::vector<float>(leg.pending.begin() + static_cast<std::ptrdiff_t>(cut),
                                                      leg.pending.begin() + static_cast<std::ptrdiff_t>(cut + block_samples)),
                                   leg.track});
      leg.pending.erase(leg.pending.begin(), leg.pending.begin() + static_cast<std::ptrdiff_t>(cut));
      // The blocks end where the samples kept back for the next block begin.
      if (last)
        out.hear(leg.track, *last - std::chrono::duration_cast<Instant::duration>(
                                        std::chrono::duration<double>(static_cast<double>(leg.pending.size()) / capture::rate)));
    }
    check(out, device_changed);
    // However many legs or checks raised the flag, a pass adds one such interruption, and a
    // changed output is reported under this name too.
    if (device_changed) out.interruptions.push_back(Interruption::input_device_changed);
    if (!out.blocks.empty() || !out.interruptions.empty()) break;
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(between_passes);
  }
  return out;
}

std::expected<void, CaptureError> PulseCapture::join(Which track) {
  for (const Leg& leg : legs_)
    if (leg.track == track) return {};
  // The deadline left from the last opening may have passed long ago.
  deadline_ = Clock::now() + request_.open_within;
  // A refused track returns before it is marked as wanted, so rebuild will not try to open it.
  if (auto opened = open_track(track); !opened) return opened;
  (track == Which::mic ? request_.mic : request_.system) = true;
  // open_track appends its leg at the end, so a mic joined after the system track would otherwise
  // be listed second.
  std::stable_sort(legs_.begin(), legs_.end(), [](const Leg& a, const Leg& b) { return a.track < b.track; });
  return {};
}

// A stream is let go of whatever the server answers: nothing here refuses.
std::expected<void, CaptureError> PulseCapture::leave(Which track) {
  if (track == Which::system) {
    system_.reset();
    output_device_.reset();
    request_.system = false;
  } else {
    mic_.reset();
    input_device_.reset();
    request_.mic = false;
  }
  // Samples not yet polled and the unfinished block are discarded with the leg.
  drop_legs(track);
  return {};
}

std::expected<void, CaptureError> PulseCapture::rebuild() {
  close_all();
  // A server that went away is connected to anew.
  if (server_ && server_->lost()) server_.reset();
  // Restarting both clocks keeps the time before the rebuild, a sleep included, from being
  // reported again by the next check.
  last_check_ = Clock::now();
  last_wall_ = wall_();
  deadline_ = Clock::now() + request_.open_within;
  // Stops at the first refusal but keeps request_ as it is, so a later rebuild tries all wanted
  // tracks again.
  for (Which track : request_.tracks())
    if (auto opened = open_track(track); !opened) return opened;
  return {};
}

// The wanted tracks and the server connection remain, so a rebuild after this would open the
// tracks again.
void PulseCapture::stop() { close_all(); }

std::optional<contract::session::Output> PulseCapture::output() {
  if (!server_ || server_->lost()) return std::nullopt;
  Playing reader(server_);
  return output::read(reader);
}

}  // namespace core::capture::pulse
