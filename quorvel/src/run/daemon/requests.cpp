/*
 * Serves the control socket between two turns, on the main loop's own thread. Connections are read
 * side by side without blocking; each whole line is parsed, applied to the shared `Loop` and
 * answered. A handler changes the capture first, and touches the stretches, the watches, the saved
 * state and the segments once that has worked, so a failed request leaves the record of the
 * recording as it was. A microphone request during a pause is kept as a wish that `resume` carries
 * out.
 */
#include "run/daemon/requests.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "meeting/state_edits.hpp"
#include "run/daemon/state.hpp"
#include "run/daemon/watch.hpp"
#include "run/failure.hpp"
#include "run/stop.hpp"
#include "socket/protocol.hpp"
#include "socket/unix.hpp"
#include "spawn/host.hpp"

namespace quorvel::daemon {

using core::capture::CaptureError;
using core::log::Fields;
using core::log::Value;
using socket::Reply;
using socket::Request;
using SteadyClock = std::chrono::steady_clock;

namespace {

bool is_permission(const CaptureError& err) {
  return std::holds_alternative<CaptureError::Denied>(err.value()) ||
         std::holds_alternative<CaptureError::NoAnswer>(err.value());
}

// Just a denial names the responsible host; an unanswered prompt leaves the fields as they are.
void add_responsible(Fields& f, const CaptureError& err) {
  if (!std::holds_alternative<CaptureError::Denied>(err.value())) return;
  if (auto host = spawn::responsible_host()) f.emplace_back("responsible", Value::code(*host));
}

bool in(const std::vector<Track>& list, Track t) { return std::find(list.begin(), list.end(), t) != list.end(); }

// Asks the capture itself, since a track in `loop.tracks` may be refused, switched off or paused.
bool capturing(const Loop& loop, Track t) {
  const auto open = loop.capture.tracks();
  return std::find(open.begin(), open.end(), which_of(t)) != open.end();
}

// Keeps the wanted microphone state during a pause without touching the capture or the off
// stretches; `resume` reads it.
Reply wish(Loop& loop, bool on) {
  loop.mic_on_resume = on;
  (void)run::update_state_mic_on_resume(loop.session, on);
  loop.event("mic_on_resume", {{"on", Value::code(on ? "true" : "false")}});
  return Reply::done();
}

// Expects a microphone that is off in a recording that is not paused. A failed join returns before
// anything changes, so the off stretch stays open.
Reply mic_on(Loop& loop) {
  auto joined = loop.capture.join(Which::mic);
  if (!joined) {
    Fields f = capture_fields(joined.error());
    add_responsible(f, joined.error());
    loop.event("mic_on_failed", f);
    return is_permission(joined.error()) ? Reply::refused("permission") : Reply::capture_failed(Which::mic);
  }
  // Read after the join, so the time the join took still belongs to the off stretch.
  const double at = loop.at_s();
  if (!loop.mic_off.empty()) run::close_stretch(loop.mic_off.back(), at);
  (void)run::update_state_mic_off(loop.session, loop.mic_off);
  loop.rejoined.push_back(Track::mic);
  auto& watch = loop.watches[Track::mic];
  // The silence count starts anew from here, or the time spent off would count as silence. `heard`
  // is left alone: a microphone heard before is not declared silent later.
  watch.since = loop.steady.now();
  watch.not_expected = false;
  loop.begin_segment(Track::mic);
  note_mic_in_sources(loop.session);
  loop.event("mic_on", {{"at_s", Value::seconds(at)}});
  return Reply::done();
}

// Asking for the state already in force is answered as done and changes nothing. The off test
// comes before the permission test, so a microphone that was switched off can be tried again.
Reply mic(Loop& loop, bool on) {
  if (on) {
    if (loop.mic_off_now()) return loop.paused_now() ? wish(loop, true) : mic_on(loop);
    if (in(loop.no_permission, Track::mic)) return Reply::refused("permission");
    if (loop.paused_now()) return wish(loop, true);
    return Reply::done();
  }
  if (loop.paused_now()) return wish(loop, false);
  if (loop.mic_off_now()) return Reply::done();
  // A microphone that was refused is not in the capture, so there is nothing to leave or seal, but
  // its off stretch is still recorded below.
  if (capturing(loop, Track::mic)) {
    // Runs before `leave`, while the microphone is still part of the capture; `pause` keeps the
    // same order.
    if (loop.take_in_flight) loop.take_in_flight();
    if (auto left = loop.capture.leave(Which::mic); !left) {
      loop.event("mic_off_failed", capture_fields(left.error()));
      return Reply::capture_failed(Which::mic);
    }
    loop.seal_segment(Track::mic);
  }
  // Switched off, the microphone no longer counts as refused. A later "on" then goes through
  // `mic_on` and tries the join, instead of being turned down at once.
  if (in(loop.no_permission, Track::mic)) {
    std::erase(loop.no_permission, Track::mic);
    (void)run::update_state_permission_and_joined(loop.session, loop.no_permission, loop.joined_late);
  }
  std::erase(loop.rejoined, Track::mic);
  loop.watches[Track::mic].not_expected = true;
  const double at = loop.at_s();
  loop.mic_off.push_back({at, std::nullopt});
  (void)run::update_state_mic_off(loop.session, loop.mic_off);
  loop.event("mic_off", {{"at_s", Value::seconds(at)}});
  return Reply::done();
}

// A second pause is answered as done, so no second stretch is opened inside the first.
Reply pause(Loop& loop) {
  if (loop.paused_now()) return Reply::done();
  if (loop.take_in_flight) loop.take_in_flight();
  const auto open = loop.capture.tracks();
  // All tracks or none: a track that will not leave has the others join again.
  for (std::size_t i = 0; i < open.size(); ++i) {
    auto left = loop.capture.leave(open[i]);
    if (left) continue;
    loop.event("pause_failed", capture_fields(left.error()));
    // Tracks before `i` have already left: if the second of two fails, `i` is 1 and track 0 joins
    // again. The reply names the track that would not leave.
    for (std::size_t back = 0; back < i; ++back) (void)loop.capture.join(open[back]);
    return Reply::capture_failed(open[i]);
  }
  // Segments are sealed once all tracks have left, so a pause that fails seals none.
  loop.seal_all();
  loop.rejoined.clear();
  for (Which w : open) loop.watches[track_of(w)].not_expected = true;
  loop.interruption.reset();
  const double at = loop.at_s();
  loop.paused.push_back({at, std::nullopt});
  // The wish starts as the microphone's present state, so a pause without a microphone request
  // resumes as it was.
  loop.mic_on_resume = !loop.mic_off_now();
  (void)run::update_state_on_event(loop.session, loop.paused, true, loop.mic_on_resume);
  loop.event("pause", {{"at_s", Value::seconds(at)}});
  return Reply::done();
}

// Joins all wanted tracks or none, then closes the pause. Refused tracks are not tried again here.
Reply resume(Loop& loop) {
  if (!loop.paused_now()) return Reply::done();
  const bool mic_now = !loop.mic_off_now();
  // An off stretch stays open across a pause, so `mic_now` is the state from before it. If the
  // microphone was off and "on" was asked meanwhile, `mic_now` is false and `want` true: it is
  // joined, and its off stretch closed below.
  const bool want = loop.mic_on_resume ? *loop.mic_on_resume : mic_now;
  std::vector<Track> to_join;
  for (Track t : loop.tracks) {
    if (in(loop.no_permission, t)) continue;
    if (t == Track::mic && !want) continue;
    to_join.push_back(t);
  }
  std::vector<Track> joined;
  for (Track t : to_join) {
    auto ok = loop.capture.join(which_of(t));
    if (ok) {
      joined.push_back(t);
      continue;
    }
    Fields f{{"track", Value::code(core::capture::word(which_of(t)))}};
    for (auto& field : capture_fields(ok.error())) f.push_back(std::move(field));
    add_responsible(f, ok.error());
    loop.event("resume_failed", f);
    // The tracks already joined leave again, and the recording stays paused with its wish kept for
    // the next try.
    for (Track back : joined) (void)loop.capture.leave(which_of(back));
    if (is_permission(ok.error())) {
      const auto named = ok.error().track().value_or(which_of(t));
      return Reply::not_permitted(core::capture::word(named));
    }
    return Reply::capture_failed(which_of(t));
  }
  const double at = loop.at_s();
  run::close_stretch(loop.paused.back(), at);
  (void)run::update_state_on_event(loop.session, loop.paused, false, std::nullopt);
  if (in(loop.tracks, Track::mic) && want != mic_now) {
    if (want) {
      if (!loop.mic_off.empty()) run::close_stretch(loop.mic_off.back(), at);
      (void)run::update_state_mic_off(loop.session, loop.mic_off);
      loop.event("mic_on", {{"at_s", Value::seconds(at)}});
    } else {
      // The off stretch starts where the pause ends. With the microphone on, a pause at 60 s,
      // "off" asked during it and a resume at 90 s, the pause is 60 to 90 and the microphone is
      // off from 90.
      loop.mic_off.push_back({at, std::nullopt});
      if (in(loop.no_permission, Track::mic)) {
        std::erase(loop.no_permission, Track::mic);
        (void)run::update_state_permission_and_joined(loop.session, loop.no_permission, loop.joined_late);
      }
      (void)run::update_state_mic_off(loop.session, loop.mic_off);
      loop.event("mic_off", {{"at_s", Value::seconds(at)}});
    }
  }
  loop.mic_on_resume.reset();
  for (Track t : joined) {
    loop.rejoined.push_back(t);
    auto& watch = loop.watches[t];
    // The pause must not count as silence, so the watch starts anew for each joined track.
    watch.since = loop.steady.now();
    watch.not_expected = false;
    loop.begin_segment(t);
  }
  if (in(joined, Track::mic)) note_mic_in_sources(loop.session);
  loop.event("resume", {{"at_s", Value::seconds(at)}});
  return Reply::done();
}

// One connection's request as its bytes come in.
struct Incoming {
  int fd = -1;
  SteadyClock::time_point deadline;
  std::string bytes;
  bool ended = false;  // the peer closed, or reading failed
};

inline constexpr std::size_t request_cap = 65536;  // a longer line is no request of this protocol

// Exactly 65536 bytes without a newline still wait for more; one byte above that ends the reading.
bool complete(const Incoming& in) {
  return in.ended || in.bytes.find('\n') != std::string::npos || in.bytes.size() > request_cap;
}

// Takes what the connection has ready, never waiting.
void take_ready(Incoming& in) {
  char chunk[8192];
  while (!complete(in)) {
    const ssize_t n = ::read(in.fd, chunk, sizeof chunk);
    if (n > 0) {
      in.bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The peer closed or the read failed. Bytes that came before are kept, and `line_of` may still
    // make a request of them.
    in.ended = true;
  }
}

std::optional<std::string> line_of(const Incoming& in) {
  // Tested before the newline, so 70000 bytes are refused even with a newline among them.
  if (in.bytes.size() > request_cap) return std::nullopt;
  // What follows the first newline is dropped: a connection carries one request.
  if (const auto nl = in.bytes.find('\n'); nl != std::string::npos) return in.bytes.substr(0, nl + 1);
  if (in.bytes.empty()) return std::nullopt;
  return in.bytes;  // the peer ended its request without a newline
}

// Undoes the O_NONBLOCK set on accepting, under which a reply could fail on a full buffer instead
// of waiting.
void blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

// Answers one whole request (or none: a refusal) and closes the connection,
// unless a caption subscriber keeps it.
void answer(Loop& loop, int fd, const std::optional<std::string>& line) {
  blocking(fd);
  socket::unix::set_limits(fd, std::nullopt, request_limit);
  Reply reply = Reply::refused(socket::unreadable_request);
  if (line) {
    auto parsed = socket::parse(*line);
    // `parse` gives either a request or the reply that turns it down, which is sent as it is.
    if (auto* r = std::get_if<Reply>(&parsed)) {
      reply = *r;
    } else {
      const Request request = std::get<Request>(parsed);
      switch (request.kind) {
        case Request::Kind::Stop:
          run::stop_by_socket();
          reply = Reply::done();
          break;
        case Request::Kind::Ping: reply = Reply::done(); break;
        case Request::Kind::View:
          loop.chain.refresh_view();
          reply = Reply::done();
          break;
        case Request::Kind::Preview:
          // The hub answers and keeps the connection.
          socket::unix::set_limits(fd, std::chrono::milliseconds(0), std::chrono::seconds(2));
          loop.hub->subscribe(core::pipeline::preview::fd_stream(fd));
          return;
        case Request::Kind::Mic:
          reply = mic(loop, request.on);
          loop.chain.refresh_view();
          break;
        case Request::Kind::Pause:
          // For this kind `on` means pause and off means resume.
          reply = request.on ? pause(loop) : resume(loop);
          loop.chain.refresh_view();
          break;
      }
    }
  }
  (void)socket::unix::write_all(fd, reply.line());
  ::close(fd);
}

}  // namespace

std::size_t serve_requests(Loop& loop, std::size_t limit) {
  if (!loop.listener) return 0;
  // Each request has one deadline for all of it: a client that sends slowly or
  // not at all is cut off there, and the others are answered meanwhile. New
  // connections are taken only within the first deadline, so a turn never
  // waits more than twice the limit.
  const auto taking_until = SteadyClock::now() + request_limit;
  std::vector<Incoming> waiting;
  std::size_t taken = 0;
  std::size_t served = 0;
  auto accept_waiting = [&] {
    while (taken < limit && SteadyClock::now() < taking_until) {
      auto fd = loop.listener->accept();
      if (!fd) return;
      ++taken;
      ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
      // Each connection gets its own deadline from the moment it is taken. One taken at 199 ms may
      // send until 399 ms, just within twice the limit of 200 ms.
      waiting.push_back({*fd, SteadyClock::now() + request_limit, {}, false});
    }
  };
  accept_waiting();
  while (!waiting.empty()) {
    const auto now = SteadyClock::now();
    for (auto& in : waiting) take_ready(in);
    for (auto it = waiting.begin(); it != waiting.end();) {
      // `now` was read before the bytes were taken, and a request that is complete is answered
      // even when its deadline has passed.
      const bool late = !complete(*it) && now >= it->deadline;
      if (!complete(*it) && !late) {
        ++it;
        continue;
      }
      // Moved out first, because `erase` ends the element's life; the iterator it returns is the
      // next connection.
      const Incoming in = std::move(*it);
      it = waiting.erase(it);
      // Past its deadline: refused, and the turn goes on.
      answer(loop, in.fd, late ? std::nullopt : line_of(in));
      ++served;
    }
    if (waiting.empty()) break;
    auto next = waiting.front().deadline;
    for (const auto& in : waiting) next = std::min(next, in.deadline);
    // Rounded up, so 0.4 ms left becomes 1 ms and `poll` does not spin on a timeout of 0. The
    // clamp to 0 below matters because `poll` takes a negative timeout as waiting without end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - SteadyClock::now());
    std::vector<pollfd> fds;
    for (const auto& in : waiting) fds.push_back({in.fd, POLLIN, 0});
    // The listener is polled just while a connection may still be taken; otherwise one waiting
    // there would wake `poll` again and again.
    if (taken < limit && SteadyClock::now() < taking_until) fds.push_back({loop.listener->fd(), POLLIN, 0});
    (void)::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    accept_waiting();
  }
  return served;
}

}  // namespace quorvel::daemon
