/*
 * Opens a recording step by step: it takes the control socket, checks the standing of each
 * asked-for track, opens the capture, then stamps the start and fills `Opened`. During the opening
 * a track sits in `request` while it may still be captured, also in `pending` while its prompt is
 * unanswered, and moves to `refusals` once it is dropped. The capture is opened again with fewer
 * tracks until it holds or none is left. Results of the state and meta writes are ignored, so a
 * failed write does not stop the recording.
 */
#include "run/daemon/open.hpp"

#include <algorithm>
#include <string_view>
#include <future>
#include <string>
#include <thread>

#include "capture.hpp"
#include "library/sessions.hpp"
#include "meeting/state_edits.hpp"
#include "platform.hpp"
#include "report/failure_reports.hpp"
#include "socket/protocol.hpp"
#include "spawn/host.hpp"
#include "strings/sentence.hpp"
#include "strings/sound_settings.hpp"
#include "strings/table.hpp"
#include "trail/trail.hpp"

namespace quorvel::daemon {

namespace fs = std::filesystem;
namespace say = strings::table::say;
using core::capture::CaptureError;
using core::log::Fields;
using core::log::Value;
using run::Failure;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string_view pane_command(Track track) {
  return strings::sound_settings_command(track == Track::mic ? strings::SoundTrack::mic : strings::SoundTrack::system);
}

// `why` is a view that owns nothing, so it must point at text that outlives the refusal; the code
// here gives it string literals.
struct Refusal {
  Which track;
  std::string_view why;  // "denied" or "no_answer"
  std::string detail;
};

// A null log makes this do nothing, so callers pass `run_log` on without checking it.
void event(const core::log::RunLog* log, const core::clock::Clock& clock, std::string_view name, const Fields& f) {
  if (log) log->event(clock, name, f);
}

// The host application's word, added to the event and the trail, when it is known.
void add_responsible(Fields& f) {
  if (auto host = spawn::responsible_host()) {
    f.emplace_back("responsible", Value::code(*host));
    trail::field("responsible", Value::code(*host));
  }
}

void take_out(core::capture::Request& request, Which track) {
  (track == Which::mic ? request.mic : request.system) = false;
}
bool holds(const core::capture::Request& request, Which track) {
  return track == Which::mic ? request.mic : request.system;
}

// The order comes from the enum values of `Which`, so mic comes first as long as its value is the
// smaller one. Refusals of the same track keep the order they were recorded in.
void sort_mic_first(std::vector<Refusal>& refusals) {
  std::stable_sort(refusals.begin(), refusals.end(),
                   [](const Refusal& a, const Refusal& b) { return a.track < b.track; });
}

// Folds the refusals into one failure, taking its own copy because it sorts them. A single
// unanswered track decides the wording for both: with mic "denied" and system "no_answer", `why`
// becomes "no_answer" and the sentence is the unanswered one that names both panes.
Failure permission_report(std::vector<Refusal> refusals, strings::Lang lang) {
  sort_mic_first(refusals);
  const bool unanswered =
      std::any_of(refusals.begin(), refusals.end(), [](const Refusal& r) { return r.why == "no_answer"; });
  std::string which, detail;
  for (const auto& r : refusals) {
    if (!which.empty()) which += ",";
    which += core::capture::word(r.track);
    if (!detail.empty()) detail += "; ";
    detail += r.detail;
  }
  const auto mic = pane_command(Track::mic);
  const auto system = pane_command(Track::system);
  std::string sentence;
  if (refusals.size() == 1) {
    const auto pane = pane_command(track_of(refusals.front().track));
    sentence = unanswered ? say::permission_unanswered(lang, pane) : say::permission_refused(lang, pane);
  } else {
    sentence = unanswered ? say::permission_unanswered_both(lang, mic, system)
                          : say::permission_refused_both(lang, mic, system);
  }
  Failure f = cli::permission_missing(which, std::move(sentence), {{"why", cli::Json(unanswered ? "no_answer" : "denied")}});
  f.detail = detail;
  return f;
}

// The error may carry no track; then the "track" field is left out and the sentence is the one
// about the recording device.
Failure capture_failure(const CaptureError& err, strings::Lang lang) {
  Failure f;
  f.code = "capture_failed";
  f.exit = run::Exit::failed;
  const auto track = err.track();
  if (track) f.fields.emplace_back("track", cli::Json(core::capture::word(*track)));
  f.detail = err.message();
  f.cause = err.cause();
  const bool system = track && *track == Which::system;
  const auto* refused = std::get_if<CaptureError::OsRefused>(&err.value());
  // A refusal at the connect step means no sound server was reached, so its sentence wins over the
  // ones chosen by track.
  const bool no_server = refused && refused->step == core::capture::step::connect;
  f.sentence = no_server ? say::recording_no_sound_server(lang)
                         : std::string(strings::table::text_by_id(lang, system ? strings::sentence::system_audio_wont_record
                                                                               : strings::sentence::recording_device_wont_open));
  return f;
}

// Someone already answers at `path`: a recorder of this meeting is alive there.
bool answering(const fs::path& path) {
  // Waits up to 300 ms. Every result but NoAnswer counts as an answer, which keeps the caller from
  // taking over the path.
  return socket::unix::hearing_at(path, std::chrono::milliseconds(300)) != socket::unix::Hearing::NoAnswer;
}

// A recorder's socket in the run folder: a meeting's id, or the hashed form,
// then ".sock". Only one whose meeting (when it is in this library) has no
// live recorder is the sweep's to judge.
bool left_by_a_recorder(std::string_view name, const fs::path& library) {
  constexpr std::string_view suffix = ".sock";
  if (!name.ends_with(suffix) || name.size() == suffix.size()) return false;
  const std::string_view stem = name.substr(0, name.size() - suffix.size());
  // A stem of 16 lowercase hex digits, such as 0123456789abcdef, is taken as the hashed form. It
  // names no meeting folder to look up, so it is accepted without asking for a live recorder.
  if (stem.size() == 16 && std::all_of(stem.begin(), stem.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return true;
  // The stem is about to be joined to the library path, so a leading dot or a slash is turned
  // down: ".." would otherwise lead out of the library.
  if (stem.starts_with('.') || stem.find('/') != std::string_view::npos) return false;
  auto meeting = core::contract::session::Session::new_from_path(library / std::string(stem));
  if (!meeting) return false;
  auto state = meeting->read_state();
  // A meeting whose state cannot be read counts as having no live recorder.
  return !state || !cli::recorder_alive(*meeting, *state);
}

// Gives the listener, or none when another recorder answers at the path or the socket cannot be
// opened. A session with no path in the app-data folder gets a private socket instead.
std::optional<socket::unix::Listener> open_socket(const core::contract::session::Session& session,
                                                  const Options& options) {
  const fs::path app_data = options.app_data ? *options.app_data : core::platform::app_data_dir();
  const auto path = socket::path_in(app_data, session.id());
  // Recorders that were killed left their sockets behind: those nobody listens on go.
  if (path && path->parent_path() == app_data / "run" && session.dir().has_parent_path()) {
    // The sweep runs just for a socket that sits directly in the run folder, and it takes the
    // parent of this session's folder as the library for looking up the other meetings.
    const fs::path library = session.dir().parent_path();
    socket::unix::sweep_refused(path->parent_path(), *path,
                                [&](std::string_view name) { return left_by_a_recorder(name, library); });
  }
  if (path) {
    // A live socket at the path belongs to another recorder: it is never taken over.
    std::error_code ec;
    // `symlink_status` does not follow links, so a link at the path is not taken for a socket. A
    // socket nobody answers on falls through to `open_at`.
    if (fs::is_socket(fs::symlink_status(*path, ec)) && answering(*path)) return std::nullopt;
    if (auto l = socket::unix::Listener::open_at(*path)) return std::move(*l);
    return std::nullopt;
  }
  if (auto l = socket::unix::Listener::open_private(session.id())) return std::move(*l);
  return std::nullopt;
}

}  // namespace

// On failure `out` is destroyed on return, and the listener from step 1 goes with it.
std::expected<Opened, Failure> open(const core::contract::session::Session& session, const Options& options,
                                    const core::clock::Clock& clock, const core::log::RunLog* run_log) {
  Opened out;
  // 1. The control socket; a recording goes on without one.
  if (auto listener = open_socket(session, options)) out.listener.emplace(std::move(*listener));
  event(run_log, clock, "socket", {{"open", Value::count(out.listener ? 1 : 0)}});
  (void)run::update_state_control_socket(session, out.listener ? std::optional<fs::path>(out.listener->path())
                                                               : std::nullopt);
  // Started after the socket step, so `open_ms` leaves out the sweep but counts the waiting for
  // prompts and each reopening of the capture.
  const auto timer = SteadyClock::now();

  // 2. Each asked-for track's standing.
  core::capture::Request request;
  request.mic = options.mic;
  request.system = options.system;
  std::vector<Which> pending;
  std::vector<Refusal> refusals;
  for (Which track : request.tracks()) {
    const Standing standing = core::capture::standing(track);
    Fields f{{"track", Value::code(core::capture::word(track))}, {"why", Value::code(core::capture::word(standing))}};
    if (standing == Standing::denied) add_responsible(f);
    event(run_log, clock, "permission", f);
    // A denied track leaves the request at once. One not asked yet stays in it and is also put in
    // `pending`; any other standing is simply tried.
    if (standing == Standing::denied) {
      take_out(request, track);
      refusals.push_back({track, "denied", CaptureError::denied(track).message()});
    } else if (standing == Standing::not_asked) {
      pending.push_back(track);
    }
  }

  // 3. Open what may be opened, settling the tracks whose prompt is pending.
  const auto deadline = SteadyClock::now() + options.open_within;
  // A pass that goes round again has taken at least one track out of `request`, so the loop ends:
  // the capture holds, an error returns, or the request runs empty.
  for (;;) {
    const auto now = SteadyClock::now();
    // Past the deadline the unanswered tracks are given up as "no_answer", while tracks that were
    // not pending still get a try below.
    if (now >= deadline) {
      for (Which t : pending)
        if (holds(request, t)) {
          take_out(request, t);
          refusals.push_back({t, "no_answer", CaptureError::no_answer(t).message()});
        }
      pending.clear();
    }
    if (request.tracks().empty()) return std::unexpected(permission_report(std::move(refusals), options.lang));
    // At least one second is given even when less is left. With the default 8 s, a pass that
    // starts at 7.6 s gets 1 s instead of 0.4 s, so the opening can run past the deadline.
    request.open_within = std::max<std::chrono::nanoseconds>(deadline - now, std::chrono::seconds(1));
    auto capture = core::capture::open(request);
    if (capture) {
      // The capture opened, but a pending track may still lack its permission. These tracks are
      // probed side by side while the capture is held, and `get` below waits for each answer
      // without a time limit.
      std::vector<std::pair<Which, std::future<Standing>>> probes;
      for (Which t : pending)
        if (holds(request, t))
          probes.emplace_back(t, std::async(std::launch::async, [&options, t] {
                                // With no probe set the answer is `cannot_check`, which keeps the
                                // track.
                                return options.probe ? options.probe(t) : Standing::cannot_check;
                              }));
      bool refused = false;
      for (auto& [t, answer] : probes) {
        Standing s = Standing::cannot_check;
        try {
          // `get` rethrows what the probe threw; `s` then stays `cannot_check` and the track is
          // kept.
          s = answer.get();
        } catch (...) {
        }
        // A track still not asked after the opening counts as unanswered. Both cases take it out
        // of the request, so the next pass opens without it.
        if (s == Standing::denied || s == Standing::not_asked) {
          refused = true;
          take_out(request, t);
          std::erase(pending, t);
          refusals.push_back({t, s == Standing::denied ? "denied" : "no_answer",
                              s == Standing::denied ? CaptureError::denied(t).message()
                                                    : CaptureError::no_answer(t).message()});
        }
      }
      if (!refused) {
        out.capture = std::move(*capture);
        break;
      }
      continue;  // the capture is released and opened again without the refused tracks
    }
    const CaptureError& err = capture.error();
    const bool permission = std::holds_alternative<CaptureError::Denied>(err.value()) ||
                            std::holds_alternative<CaptureError::NoAnswer>(err.value());
    if (!permission) return std::unexpected(capture_failure(err, options.lang));
    const Which t = *err.track();
    const std::string_view why = std::holds_alternative<CaptureError::Denied>(err.value()) ? "denied" : "no_answer";
    // An error about a track that is no longer requested leaves nothing to take out, and another
    // pass would ask for the same thing again, so it ends the opening here.
    if (!holds(request, t)) return std::unexpected(permission_report({{t, why, err.message()}}, options.lang));
    take_out(request, t);
    std::erase(pending, t);
    refusals.push_back({t, why, err.message()});
  }
  sort_mic_first(refusals);

  // 4. The recording starts now.
  const auto open_ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - timer).count();
  // The wall time and the steady instant are read back to back, so they stand for the same moment.
  // Both come after the prompts, whose waiting is therefore no part of the recording.
  out.start_wall = clock.now();
  out.start_instant = SteadyClock::now();
  const auto opened = out.capture->tracks();
  std::vector<std::string_view> words;
  for (Which w : opened) words.push_back(core::capture::word(w));
  event(run_log, clock, "capture",
        {{"tracks", Value::joined(words, "+")},
         {"open_ms", Value::ms(static_cast<std::uint64_t>(open_ms))},
         {"source", Value::code(core::capture::replaying() ? "replay" : "device")}});
  for (const auto& r : refusals) {
    Fields f{{"track", Value::code(core::capture::word(r.track))}, {"why", Value::code(r.why)}};
    add_responsible(f);
    event(run_log, clock, "no_permission", f);
    out.no_permission.push_back(track_of(r.track));
  }
  (void)run::update_state_permission_and_joined(session, out.no_permission, {});
  // Refused tracks join the opened ones here, because a track without permission is still a track
  // of the meeting.
  for (Which w : opened) out.tracks.push_back(track_of(w));
  for (Track t : out.no_permission) out.tracks.push_back(t);
  if (!options.mic && std::find(out.tracks.begin(), out.tracks.end(), Track::mic) == out.tracks.end()) {
    // A meeting of the system audio alone keeps the microphone as a track that is off from the start.
    out.tracks.push_back(Track::mic);
    // One stretch from 0.0 without an end: the microphone stays off until a request closes it.
    out.mic_off = {{0.0, std::nullopt}};
    (void)run::update_state_mic_off(session, out.mic_off);
    event(run_log, clock, "mic_off", {{"at_s", Value::seconds(0.0)}});
  }
  std::stable_sort(out.tracks.begin(), out.tracks.end());
  const bool both = std::find(out.tracks.begin(), out.tracks.end(), Track::mic) != out.tracks.end() &&
                    std::find(out.tracks.begin(), out.tracks.end(), Track::system) != out.tracks.end();
  // `tracks` also holds refused and switched-off tracks, so a meeting of system audio alone, with
  // its microphone off from 0.0, reads the output here too.
  if (both) {
    out.output = out.capture->output();
    out.output_at = SteadyClock::now();
  }
  if (auto meta = session.read_meta()) {
    meta->started_at = core::clock::iso(out.start_wall);
    (void)session.write_meta(*meta);
  }
  return out;
}

}  // namespace quorvel::daemon
