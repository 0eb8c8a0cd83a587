/*
 * Holds one connection to the sound server and turns its callback answers into blocking calls with
 * a deadline. Callbacks run on the main loop's thread, store what they learn under mutex_ and wake
 * the waiting caller; ask() issues a question under the loop's lock, waits, and retires the
 * operation. Two locks are in play: callbacks already hold the loop's lock when they take mutex_,
 * so no code may take the loop's lock while holding mutex_. connect() must succeed before anything
 * else is asked, and the defaults are then refreshed by server events.
 */
#include "capture/pulse/server.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace core::capture::pulse {

std::string error_text(int err) {
  const char* text = lib().pa_strerror(err);
  return text ? text : fmt::format("error {}", err);
}

// The answer to one question, kept on the asking thread's stack while the loop's thread fills it.
// Its fields are guarded by the server's mutex, and it must outlive the operation that points to
// it.
template <class R>
struct Server::Reply {
  // A callback receives only a void pointer, so the reply carries the server whose mutex and
  // wake-up it needs.
  Server* server;
  R value{};
  bool found = false;  // an answer with an entry came
  // Set when the answer has ended, well or badly; done without found means the question failed or
  // matched nothing.
  bool done = false;
  int error = 0;
};

namespace {

// Building a std::string from a null pointer is undefined, and the server's optional names may be
// null.
std::string text_or_empty(const char* s) { return s ? s : ""; }

std::string prop(const pa_proplist* p, const char* key) { return p ? text_or_empty(lib().pa_proplist_gets(p, key)) : ""; }

SinkFacts sink_facts(const pa_sink_info& i) {
  SinkFacts f;
  f.name = text_or_empty(i.name);
  f.index = i.index;
  f.monitor_source = text_or_empty(i.monitor_source_name);
  f.rate = i.sample_spec.rate;
  f.hardware = (i.flags & PA_SINK_HARDWARE) != 0;
  f.bus = prop(i.proplist, PA_PROP_DEVICE_BUS);
  f.api = prop(i.proplist, PA_PROP_DEVICE_API);
  f.form_factor = prop(i.proplist, PA_PROP_DEVICE_FORM_FACTOR);
  // A sink without ports has no active one; port and port_type then keep their initial values.
  if (i.active_port) {
    f.port = text_or_empty(i.active_port->name);
    f.port_type = i.active_port->type;
  }
  return f;
}

}  // namespace

std::expected<std::shared_ptr<Server>, CaptureError> Server::connect(Instant deadline) {
  if (auto client = load_client(); !client) {
    return std::unexpected(
        CaptureError::refused(step::connect, "the sound client library could not be loaded: " + client.error()));
  }
  // From here each early return destroys the server, and its destructor releases whatever had been
  // made by then.
  std::shared_ptr<Server> s(new Server);
  s->loop_ = lib().pa_threaded_mainloop_new();
  if (!s->loop_) return std::unexpected(CaptureError::refused(step::connect, "the sound client could not start its loop"));
  pa_proplist* props = lib().pa_proplist_new();
  lib().pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quorvel");
  lib().pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "quorvel");
  s->ctx_ = lib().pa_context_new_with_proplist(lib().pa_threaded_mainloop_get_api(s->loop_), "Quorvel", props);
  // The context keeps its own copy of the properties, so the list can go whether or not the
  // context was made.
  lib().pa_proplist_free(props);
  if (!s->ctx_) return std::unexpected(CaptureError::refused(step::connect, "the sound client could not be made"));
  // Both callbacks are set before the loop's thread starts, so no lock is needed yet and no state
  // change is missed. They hold a raw pointer, which the destructor detaches before the object
  // goes.
  lib().pa_context_set_state_callback(s->ctx_, &Server::on_state, s.get());
  lib().pa_context_set_subscribe_callback(s->ctx_, &Server::on_event, s.get());
  if (lib().pa_threaded_mainloop_start(s->loop_) < 0)
    return std::unexpected(CaptureError::refused(step::connect, "the sound client could not start its loop"));
  {
    Locked lock(*s);
    // The loop already runs, hence the lock. NOAUTOSPAWN keeps this from starting a sound server
    // where none is running.
    if (lib().pa_context_connect(s->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      const int err = lib().pa_context_errno(s->ctx_);
      return std::unexpected(
          CaptureError::refused(step::connect, "cannot reach the sound server: " + error_text(err), err));
    }
  }
  const auto start = std::chrono::steady_clock::now();
  // Reads state_, so it may only be called with mutex_ held.
  auto settled = [&] {
    return s->state_ == PA_CONTEXT_READY || s->state_ == PA_CONTEXT_FAILED || s->state_ == PA_CONTEXT_TERMINATED;
  };
  {
    std::unique_lock lock(s->mutex_);
    s->cv_.wait_until(lock, deadline, settled);
    if (s->state_ != PA_CONTEXT_READY) {
      // Neither ready nor failed means the deadline passed while the connection was still being
      // made.
      if (!settled()) {
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        lock.unlock();
        return std::unexpected(CaptureError::refused(
            step::connect, fmt::format("the sound server did not answer within {:.1f} s", waited)));
      }
      // last_error() takes the loop's lock. A callback holding that lock may be waiting for
      // mutex_, so keeping mutex_ here could deadlock.
      lock.unlock();
      const int err = s->last_error();
      return std::unexpected(
          CaptureError::refused(step::connect, "cannot reach the sound server: " + error_text(err), err));
    }
  }
  // The defaults, then every change of them, come from the server info.
  {
    Locked lock(*s);
    // Subscribing comes before the first question, so a default that changes between the two still
    // brings an event. Dropping the operation's reference does not cancel it.
    if (pa_operation* op = lib().pa_context_subscribe(
            s->ctx_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER), nullptr, nullptr))
      lib().pa_operation_unref(op);
    if (pa_operation* op = lib().pa_context_get_server_info(s->ctx_, &Server::on_server_info, s.get()))
      lib().pa_operation_unref(op);
  }
  // The wait also ends early when the connection breaks, which is why lost() chooses between the
  // two messages.
  if (!s->wait(deadline, [&] { return s->have_defaults_; })) {
    return std::unexpected(CaptureError::refused(
        step::connect, s->lost() ? "the sound server went away while connecting"
                                 : "the sound server did not tell its devices in time"));
  }
  return s;
}

// Callbacks are detached before the disconnect, so the state change it causes does not reach a
// dying object. The lock is released before the loop is stopped, because stopping waits for a
// thread that may need it.
Server::~Server() {
  if (!loop_) return;
  if (ctx_) {
    {
      Locked lock(*this);
      lib().pa_context_set_state_callback(ctx_, nullptr, nullptr);
      lib().pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      lib().pa_context_disconnect(ctx_);
      lib().pa_context_unref(ctx_);
    }
  }
  lib().pa_threaded_mainloop_stop(loop_);
  lib().pa_threaded_mainloop_free(loop_);
}

// Runs on the loop's thread. was_ready_ records that the connection once worked, which lets lost()
// tell a broken connection from one that never came up.
void Server::on_state(pa_context* c, void* self) {
  auto* s = static_cast<Server*>(self);
  const pa_context_state_t state = lib().pa_context_get_state(c);
  {
    std::lock_guard lock(s->mutex_);
    s->state_ = state;
    if (state == PA_CONTEXT_READY) s->was_ready_ = true;
  }
  s->wake();
}

void Server::on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t, void* self) {
  if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
  // Events say only that something changed, so the whole server info is asked for again. This is a
  // callback and the loop's lock is already held.
  if (pa_operation* op = lib().pa_context_get_server_info(c, &Server::on_server_info, self)) lib().pa_operation_unref(op);
}

void Server::on_server_info(pa_context*, const pa_server_info* info, void* self) {
  auto* s = static_cast<Server*>(self);
  {
    std::lock_guard lock(s->mutex_);
    // A failed answer leaves the defaults as they were but still counts as an answer, so connect()
    // stops waiting. Callers then see empty names as no default device.
    if (info) {
      s->defaults_.sink = text_or_empty(info->default_sink_name);
      s->defaults_.source = text_or_empty(info->default_source_name);
    }
    s->have_defaults_ = true;
  }
  s->wake();
}

Defaults Server::defaults() const {
  std::lock_guard lock(mutex_);
  return defaults_;
}

bool Server::lost() const {
  std::lock_guard lock(mutex_);
  return was_ready_ && (state_ == PA_CONTEXT_FAILED || state_ == PA_CONTEXT_TERMINATED);
}

int Server::last_error() const {
  Locked lock(*this);
  return lib().pa_context_errno(ctx_);
}

// Blocks until ready() holds, the connection is lost or the deadline passes, and returns what
// ready() says at that moment. ready() runs with mutex_ held and must not lock it. Never call this
// with the loop's lock held, since the callbacks being waited for could not run.
bool Server::wait(Instant deadline, const std::function<bool()>& ready) {
  std::unique_lock lock(mutex_);
  // Repeats the test in lost() because mutex_ is already held here and lost() takes it itself.
  const auto gone = [&] {
    return was_ready_ && (state_ == PA_CONTEXT_FAILED || state_ == PA_CONTEXT_TERMINATED);
  };
  cv_.wait_until(lock, deadline, [&] { return ready() || gone(); });
  return ready();
}

// Runs one question from start to end: issue it under the loop's lock, wait for the callback to
// set done, then retire the operation. A question that could not be issued, ran out of time,
// failed or found nothing gives nullopt.
template <class R>
std::optional<R> Server::ask(Instant deadline, const std::function<pa_operation*(Reply<R>&)>& issue) {
  Reply<R> reply{this};
  pa_operation* op = nullptr;
  {
    Locked lock(*this);
    op = issue(reply);
  }
  if (!op) return std::nullopt;
  wait(deadline, [&] { return reply.done; });
  {
    // Once cancelled under the loop's lock, no callback can still reach `reply`.
    Locked lock(*this);
    if (lib().pa_operation_get_state(op) == PA_OPERATION_RUNNING) lib().pa_operation_cancel(op);
    lib().pa_operation_unref(op);
  }
  std::lock_guard lock(mutex_);
  // A list cut off by the deadline is dropped whole, so callers never get part of one.
  if (!reply.done || !reply.found) return std::nullopt;
  return std::move(reply.value);
}

namespace {

// Fills a reply under the mutex and wakes the asker after releasing it, so the woken thread does
// not at once block on the same mutex.
template <class Reply, class F>
void answer(Reply* r, F&& fill) {
  {
    std::lock_guard lock(r->server->mutex());
    fill(*r);
  }
  r->server->wake();
}

}  // namespace

std::optional<SourceFacts> Server::source(const std::string& name, Instant deadline) {
  return ask<SourceFacts>(deadline, [&](Reply<SourceFacts>& r) {
    return lib().pa_context_get_source_info_by_name(
        ctx_, name.c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          answer(static_cast<Reply<SourceFacts>*>(ud), [&](Reply<SourceFacts>& r) {
            // The callback comes once with the entry and eol 0, then again with eol above 0 to end
            // the answer. An unknown name brings only a negative eol, which leaves found false.
            if (eol != 0 || !i) {
              r.done = true;
              return;
            }
            r.value = SourceFacts{text_or_empty(i->name), i->index, i->sample_spec.rate,
                                  i->monitor_of_sink != PA_INVALID_INDEX};
            r.found = true;
          });
        },
        &r);
  });
}

std::optional<SinkFacts> Server::sink(const std::string& name, Instant deadline) {
  return ask<SinkFacts>(deadline, [&](Reply<SinkFacts>& r) {
    return lib().pa_context_get_sink_info_by_name(
        ctx_, name.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
          answer(static_cast<Reply<SinkFacts>*>(ud), [&](Reply<SinkFacts>& r) {
            if (eol != 0 || !i) {
              r.done = true;
              return;
            }
            r.value = sink_facts(*i);
            r.found = true;
          });
        },
        &r);
  });
}

std::optional<std::vector<SinkFacts>> Server::sinks(Instant deadline) {
  return ask<std::vector<SinkFacts>>(deadline, [&](Reply<std::vector<SinkFacts>>& r) {
    return lib().pa_context_get_sink_info_list(
        ctx_,
        [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
          answer(static_cast<Reply<std::vector<SinkFacts>>*>(ud), [&](Reply<std::vector<SinkFacts>>& r) {
            // The end marker sets found, not an entry, so a server with no sinks gives an empty
            // vector while an error, with eol below 0, gives nullopt.
            if (eol > 0) r.found = true;
            if (eol != 0 || !i) {
              r.done = true;
              return;
            }
            r.value.push_back(sink_facts(*i));
          });
        },
        &r);
  });
}

std::optional<std::vector<SinkInputFacts>> Server::sink_inputs(Instant deadline) {
  return ask<std::vector<SinkInputFacts>>(deadline, [&](Reply<std::vector<SinkInputFacts>>& r) {
    return lib().pa_context_get_sink_input_info_list(
        ctx_,
        [](pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
          answer(static_cast<Reply<std::vector<SinkInputFacts>>*>(ud), [&](Reply<std::vector<SinkInputFacts>>& r) {
            if (eol > 0) r.found = true;
            if (eol != 0 || !i) {
              r.done = true;
              return;
            }
            SinkInputFacts f{i->sink, i->corked != 0, std::nullopt};
            const std::string pid = prop(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
            std::uint32_t n = 0;
            // A missing or unreadable process id leaves pid empty, and Playing then counts the
            // stream as another program's.
            if (!pid.empty() && std::from_chars(pid.data(), pid.data() + pid.size(), n).ec == std::errc{}) f.pid = n;
            r.value.push_back(f);
          });
        },
        &r);
  });
}

std::expected<std::uint32_t, int> Server::load_module(const std::string& name, const std::string& args,
                                                      Instant deadline) {
  auto index = ask<std::uint32_t>(deadline, [&](Reply<std::uint32_t>& r) {
    return lib().pa_context_load_module(
        ctx_, name.c_str(), args.c_str(),
        [](pa_context*, std::uint32_t idx, void* ud) {
          answer(static_cast<Reply<std::uint32_t>*>(ud), [&](Reply<std::uint32_t>& r) {
            r.done = true;
            // A refused module comes back as PA_INVALID_INDEX, so the callback's arrival alone
            // does not mean success.
            r.found = idx != PA_INVALID_INDEX;
            r.value = idx;
          });
        },
        &r);
  });
  if (!index) return std::unexpected(last_error());
  return *index;
}

// Waits for the server's reply or the deadline and reports nothing: the success flag is not looked
// at, and the caller cannot tell the outcomes apart.
void Server::unload_module(std::uint32_t index, Instant deadline) {
  ask<bool>(deadline, [&](Reply<bool>& r) {
    return lib().pa_context_unload_module(
        ctx_, index,
        [](pa_context*, int, void* ud) {
          answer(static_cast<Reply<bool>*>(ud), [&](Reply<bool>& r) {
            r.done = true;
            r.found = true;
          });
        },
        &r);
  });
}

}  // namespace core::capture::pulse
