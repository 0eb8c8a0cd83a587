/*
 * Records one source of the sound server into a shared buffer. `open` creates the stream, hooks
 * the callbacks, connects and waits for an outcome; from then on the callbacks run on the main
 * loop's thread and hand samples and flags to the buffer. Two mutexes are in play: the server's
 * guards the stream state that `open` waits on, the buffer's guards the samples and flags. The
 * callbacks hold a raw pointer to the heap-allocated state, so `close` has to unhook them before
 * that state is freed.
 */
#include "capture/pulse/stream.hpp"

#include <cstring>
#include <optional>

namespace core::capture::pulse {

struct RecordStream::Live {
  std::shared_ptr<Server> server;
  SharedDelivered delivered;
  pa_stream* stream = nullptr;
  pa_operation* lookup = nullptr;  // a pending look-up of the device the stream was moved to
  std::uint32_t rate = 0;
  pa_stream_state_t state = PA_STREAM_UNCONNECTED;  // under the server's mutex
  // Set once the stream has been ready, which tells a stream lost later from one that never
  // started.
  bool ready = false;

  // The server's mutex is released before the buffer's is taken, so the two are never held
  // together here.
  static void on_state(pa_stream* s, void* ud) {
    auto* live = static_cast<Live*>(ud);
    const pa_stream_state_t state = lib().pa_stream_get_state(s);
    bool ended = false;
    {
      std::lock_guard lock(live->server->mutex());
      live->state = state;
      if (state == PA_STREAM_READY) live->ready = true;
      // Creating then failed leaves this false, and `open` reports the error; ready then failed
      // makes it true, and the buffer is marked lost.
      ended = live->ready && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED);
    }
    if (ended) {
      std::lock_guard lock(live->delivered->mutex);
      live->delivered->lost = true;
    }
    live->server->wake();
  }

  // Empties all that is readable in one go, holding the buffer's mutex throughout, so a reader
  // sees the samples and `last` change together.
  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* live = static_cast<Live*>(ud);
    Delivered& d = *live->delivered;
    std::lock_guard lock(d.mutex);
    bool any = false;
    while (lib().pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means that nothing is queued, and then there is nothing to drop. A null pointer
      // with a size is a hole, handled below.
      if (lib().pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      const std::size_t n = bytes / sizeof(float);
      if (data) {
        const auto* f = static_cast<const float*>(data);
        d.samples.insert(d.samples.end(), f, f + n);
      } else {
        // A hole in the server's buffer: the timeline goes on with silence.
        d.samples.resize(d.samples.size() + n, 0.0f);
      }
      // Peek does not consume: without the drop the same fragment would come back and the loop
      // would not advance.
      lib().pa_stream_drop(s);
      any = true;
    }
    if (any) d.last = std::chrono::steady_clock::now();
  }

  // The stream knows only the index of its new device, so the server is asked what that device is.
  // The earlier look-up is cancelled first, which leaves at most one pending and its reference
  // released.
  static void on_moved(pa_stream* s, void* ud) {
    auto* live = static_cast<Live*>(ud);
    if (live->lookup) {
      lib().pa_operation_cancel(live->lookup);
      lib().pa_operation_unref(live->lookup);
    }
    live->lookup = lib().pa_context_get_source_info_by_index(
        lib().pa_stream_get_context(s), lib().pa_stream_get_device_index(s),
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          auto* live = static_cast<Live*>(ud);
          // The list callback is also called with a nonzero `eol` to mark the end or an error, and
          // then there is no entry to read.
          if (eol != 0 || !i) return;
          if (i->monitor_of_sink != PA_INVALID_INDEX) {
            std::lock_guard lock(live->delivered->mutex);
            live->delivered->strayed = true;
          }
        },
        live);
  }

  // The callbacks go first: disconnecting changes the stream's state, and `on_state` would take
  // our own closing for a lost device. The loop's lock keeps any callback from running meanwhile,
  // so this must not be called from the loop's own thread.
  void close() {
    if (!stream) return;
    Server::Locked lock(*server);
    lib().pa_stream_set_state_callback(stream, nullptr, nullptr);
    lib().pa_stream_set_read_callback(stream, nullptr, nullptr);
    lib().pa_stream_set_moved_callback(stream, nullptr, nullptr);
    if (lookup) {
      lib().pa_operation_cancel(lookup);
      lib().pa_operation_unref(lookup);
      lookup = nullptr;
    }
    lib().pa_stream_disconnect(stream);
    lib().pa_stream_unref(stream);
    stream = nullptr;
  }
};

RecordStream::RecordStream(std::unique_ptr<Live> live) : live_(std::move(live)) {}
RecordStream::RecordStream(RecordStream&&) noexcept = default;
RecordStream& RecordStream::operator=(RecordStream&& other) noexcept {
  if (this != &other) {
    // Our own stream has to be closed before the pointer is replaced, or its callbacks would be
    // left with a freed `Live`.
    close();
    live_ = std::move(other.live_);
  }
  return *this;
}
RecordStream::~RecordStream() { close(); }

std::uint32_t RecordStream::rate() const { return live_ ? live_->rate : 0; }

void RecordStream::close() {
  if (live_) live_->close();
}

std::expected<RecordStream, CaptureError> RecordStream::open(std::shared_ptr<Server> server, const StreamSpec& spec,
                                                             SharedDelivered delivered, Instant deadline) {
  auto live = std::make_unique<Live>();
  live->server = server;
  live->delivered = std::move(delivered);
  live->rate = spec.rate;
  const pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, spec.rate, 1};
  // At 48000 Hz this is 960 samples, 3840 bytes. Dividing before multiplying keeps the fragment a
  // whole number of samples at rates such as 44110.
  const std::uint32_t fragment = spec.rate / 50 * sizeof(float);  // 20 ms
  // The value -1 leaves a field to the server; only the last one, the fragment size, matters to
  // us.
  const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                            static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), fragment};
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (spec.dont_move ? PA_STREAM_DONT_MOVE : 0));
  std::optional<CaptureError> refused;
  {
    Server::Locked lock(*server);
    live->stream = lib().pa_stream_new(server->context(), spec.name, &ss, nullptr);
    // Nothing was created, so there is nothing to close and returning under the lock is enough.
    if (!live->stream) {
      const int err = lib().pa_context_errno(server->context());
      return std::unexpected(CaptureError::refused(spec.step, "pa_stream_new: " + error_text(err), err));
    }
    // Hooked before connecting, so that no state change is missed.
    lib().pa_stream_set_state_callback(live->stream, &Live::on_state, live.get());
    lib().pa_stream_set_read_callback(live->stream, &Live::on_read, live.get());
    if (spec.flag_monitor) lib().pa_stream_set_moved_callback(live->stream, &Live::on_moved, live.get());
    if (lib().pa_stream_connect_record(live->stream, spec.device.empty() ? nullptr : spec.device.c_str(), &attr, flags) < 0) {
      const int err = lib().pa_context_errno(server->context());
      refused = CaptureError::refused(spec.step, "pa_stream_connect_record: " + error_text(err), err);
    }
  }
  if (refused) {
    live->close();
    return std::unexpected(*refused);
  }
  Live* l = live.get();
  const bool settled = server->wait(deadline, [&] {
    return l->state == PA_STREAM_READY || l->state == PA_STREAM_FAILED || l->state == PA_STREAM_TERMINATED;
  });
  // The state read now decides, not `settled`: a stream that became ready just after the deadline
  // is still taken.
  pa_stream_state_t state;
  {
    std::lock_guard lock(server->mutex());
    state = l->state;
  }
  const std::string device = spec.device.empty() ? "the default input" : spec.device;
  if (state != PA_STREAM_READY) {
    // Read before `close`, whose calls on the same context could replace the error.
    const int err = server->last_error();
    live->close();
    if (!settled)
      return std::unexpected(CaptureError::refused(
          spec.step, server->lost() ? "the sound server went away while the stream started"
                                    : "the stream of " + device + " did not start in time"));
    return std::unexpected(CaptureError::refused(spec.step, device + ": " + error_text(err), err));
  }
  return RecordStream(std::move(live));
}

}  // namespace core::capture::pulse
