#pragma once
// One connection to the Linux sound server: a threaded main loop and one
// context, connected without autospawn and within our own deadline. The
// server's answers are waited for on our own condition variable, so every
// wait has a deadline and a lost server wakes every waiter. The defaults
// (output and input device) are kept current from the server's change events.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/error.hpp"
#include "capture/pulse/library.hpp"
#include "capture/types.hpp"

namespace core::capture::pulse {

struct Defaults {
  std::string sink;    // empty: no default output
  std::string source;  // empty: no default input
};

struct SourceFacts {
  std::string name;
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t rate = 0;
  bool monitor = false;  // the monitor of an output
};

// What tells an output's kind apart, from the sink's properties and ports.
struct SinkFacts {
  std::string name;
  std::uint32_t index = PA_INVALID_INDEX;
  std::string monitor_source;
  std::uint32_t rate = 0;
  bool hardware = false;    // a real device, not a null or virtual sink
  std::string bus;          // device.bus: "pci", "usb", "bluetooth", ...
  std::string api;          // device.api: "alsa", "bluez", ...
  std::string form_factor;  // device.form_factor: "internal", "headphone", "headset", "speaker", ...
  std::string port;         // the active port's name
  std::uint32_t port_type = 0;  // PA_DEVICE_PORT_TYPE_*
};

// A stream playing into a sink.
struct SinkInputFacts {
  std::uint32_t sink = PA_INVALID_INDEX;
  bool corked = false;
  std::optional<std::uint32_t> pid;  // application.process.id
};

class Server {
 public:
  // Connects to the server the environment names (PULSE_SERVER, or the
  // user's runtime folder). No server: os_refused "connect" with the
  // library's error; no answer by the deadline: os_refused "connect" too.
  [[nodiscard]] static std::expected<std::shared_ptr<Server>, CaptureError> connect(Instant deadline);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Defaults defaults() const;
  // The connection failed after it was made (the server died or went away).
  bool lost() const;

  // Queries that wait for the server's answer up to the deadline; none when
  // the entry does not exist, the server is gone or the time ran out.
  std::optional<SourceFacts> source(const std::string& name, Instant deadline);
  std::optional<SinkFacts> sink(const std::string& name, Instant deadline);
  std::optional<std::vector<SinkFacts>> sinks(Instant deadline);
  std::optional<std::vector<SinkInputFacts>> sink_inputs(Instant deadline);
  // Loads a module; its index, or the library's error number.
  [[nodiscard]]
  std::expected<std::uint32_t, int> load_module(const std::string& name, const std::string& args, Instant deadline);
  void unload_module(std::uint32_t index, Instant deadline);

  // The main loop's lock, for work on streams of this context.
  class Locked {
   public:
    explicit Locked(const Server& s) : loop_(s.loop_) { lib().pa_threaded_mainloop_lock(loop_); }
    ~Locked() { lib().pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };
  pa_context* context() const { return ctx_; }
  int last_error() const;

  // Waits (without the loop's lock) until `ready` holds, the server is lost or
  // the deadline passes; gives `ready`. Callbacks change what `ready` reads
  // under `mutex()` and then call `wake`.
  bool wait(Instant deadline, const std::function<bool()>& ready);
  std::mutex& mutex() const { return mutex_; }
  void wake() const { cv_.notify_all(); }

 private:
  Server() = default;
  template <class R>
  struct Reply;
  template <class R>
  std::optional<R> ask(Instant deadline, const std::function<pa_operation*(Reply<R>&)>& issue);

  static void on_state(pa_context* c, void* self);
  static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index, void* self);
  static void on_server_info(pa_context* c, const pa_server_info* info, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  pa_context_state_t state_ = PA_CONTEXT_UNCONNECTED;
  bool was_ready_ = false;
  bool have_defaults_ = false;
  Defaults defaults_;
};

// The library's text for an error number.
std::string error_text(int err);

}  // namespace core::capture::pulse
