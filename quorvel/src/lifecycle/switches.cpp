/*
 * Carries out the mic on/off and pause/resume commands on a live recording. Both commands first
 * pass through one gate, which picks the meeting, refuses a transcribed file or a meeting that is
 * not recording, and hands back the session with the state it read. They then compare that state
 * with what was asked and answer at once when nothing needs to change. Otherwise they send a
 * request over the recorder's control socket and turn its reply into a sentence with a small JSON
 * result, or into a failure. The state is a snapshot taken before the request, so anything
 * reported about the time after it must be read again.
 */
#include "lifecycle/switches.hpp"

#include <algorithm>
#include <array>

#include "contract/session/enums.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/session.hpp"
#include "library/run_log_read.hpp"
#include "library/sessions.hpp"
#include "platform.hpp"
#include "report/failure_reports.hpp"
#include "report/signals.hpp"
#include "socket/unix.hpp"
#include "spawn/probe.hpp"
#include "strings/cmd.hpp"
#include "strings/sentence.hpp"
#include "strings/sound_settings.hpp"
#include "strings/table.hpp"
#include "trail/trail.hpp"

namespace quorvel::cli {

namespace fs = std::filesystem;
namespace say = strings::table::say;
using core::contract::session::Session;
using core::contract::session::Source;
using core::contract::session::State;
using core::contract::session::Track;
using strings::table::text_by_id;

namespace {

// Both are views filled once at start-up, so the text the function returns must stay in place for
// the whole run.
const std::string_view mic_pane = strings::sound_settings_command(strings::SoundTrack::mic);
const std::string_view system_pane = strings::sound_settings_command(strings::SoundTrack::system);

struct Meeting {
  Session session;
  State state;
};

// The meeting named, or the live recording whose folder sorts last.
[[nodiscard]]
std::expected<Session, Failure> meeting_of(const fs::path& library, const std::optional<std::string>& name,
                                           const strings::Cmd& cmd, strings::Lang lang) {
  if (name) {
    auto found = find_session(library, name, cmd, lang);
    if (!found) return std::unexpected(std::move(found.error()));
    return std::move(found->session);
  }
  // With no name given, folder names decide: the walk goes from the last name backwards and stops
  // at the first folder that is recording. If that one does not open as a session, the search ends
  // there, so the command does not land on some other live meeting.
  auto folders = sessions(library);
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (!meeting_is_recording(*it)) continue;
    if (auto s = Session::new_from_path(*it)) return std::move(*s);
    break;
  }
  return std::unexpected(nothing_recording(std::nullopt, text_by_id(lang, strings::sentence::no_meeting_recording), true));
}

// Needs exactly one source, and that one a file. Metadata that cannot be read gives false, so such
// a meeting goes on to the state checks.
bool is_file_transcription(const Session& session) {
  auto meta = session.read_meta();
  return meta && meta->sources.size() == 1 && meta->sources[0] == Source::file;
}

// The state alone is not enough: a recorder that died can leave `recording` behind in it, so its
// process must be alive too.
bool recording(const Session& session, const State& state) {
  return state.state == core::contract::session::RunState::recording && recorder_alive(session, state);
}

// Only a word from the fixed list reaches the trail: `warp` is noted as `warp`, an app not listed
// as `other`. When the run log names no app, no field is written.
void note_responsible(const fs::path& meeting) {
  if (auto app = responsible_app_in_run_log(meeting)) {
    static constexpr std::string_view known[] = {"quorvel_app", "terminal", "iterm", "warp", "vscode", "claude"};
    std::string_view word = "other";
    for (auto k : known)
      if (*app == k) word = k;
    trail::field("responsible", core::log::Value::code(word));
  }
}

// Builds the JSON result, for example a session id with `mic` set to `off`, or with `paused` set
// to true.
Json done_object(const std::string& id, std::string_view key, Json value) {
  Json out = Json::object();
  out["session"] = id;
  out[std::string(key)] = std::move(value);
  return out;
}

// The live recording a switch command speaks to, with its state; or the
// refusal. `file_code` and `file_sentence` refuse a transcribed file,
// `idle_sentence` a meeting that is not recording.
struct Live {
  Session session;
  State state;
  strings::Cmd cmd;
  std::string id;
};

// The file check comes before the state is read, so a transcribed file gets its own refusal and
// not the one for an idle meeting. The id is taken out before the session is moved into the
// result.
[[nodiscard]]
std::expected<Live, Failure> live_meeting(const LibraryOption& library_option, const std::optional<std::string>& name,
                                          strings::Lang lang, std::string_view file_code,
                                          std::string_view file_sentence, std::string_view idle_sentence) {
  auto library = library_or_report(library_option, lang);
  if (!library) return std::unexpected(std::move(library.error()));
  auto cmd = strings::Cmd::of(*library);
  auto session = meeting_of(*library, name, cmd, lang);
  if (!session) return std::unexpected(std::move(session.error()));
  std::string id = session->id();
  if (is_file_transcription(*session))
    return std::unexpected(Failure{.code = file_code, .which = id, .sentence = file_sentence, .exit = Exit::not_now});
  auto state = session->read_state();
  if (!state) return std::unexpected(package_corrupt(lang, id, state.error()));
  if (!recording(*session, *state)) return std::unexpected(nothing_recording(id, idle_sentence));
  return Live{std::move(*session), std::move(*state), std::move(cmd), std::move(id)};
}

}  // namespace

Ended cmd_mic(const LibraryOption& library_option, std::string_view given_word, const std::optional<std::string>& name,
              const OutputContext& ctx) {
  // Trimmed, so `on` with spaces around it is accepted; the usage failure still quotes the word as
  // it was typed.
  const std::string_view word = core::contract::session::trim_white_space(given_word);
  if (word != "off" && word != "on")
    return std::unexpected(usage(given_word, text_by_id(ctx.lang, strings::sentence::mic_takes_off_or_on)));
  const bool on = word == "on";
  auto live = live_meeting(library_option, name, ctx.lang, "no_microphone",
                           text_by_id(ctx.lang, strings::sentence::mic_not_in_transcription),
                           text_by_id(ctx.lang, strings::sentence::mic_meeting_not_recording));
  if (!live) return std::unexpected(std::move(live.error()));
  // These names refer into `live`, which has to stay in scope as long as they are used, also by
  // the lambda below.
  const auto& [session, state_read, cmd, id] = *live;
  const State* state = &state_read;
  // Three separate facts: the mic was switched off, the whole recording is paused, or the mic is
  // missing for lack of permission. The last can hold while `mic_off` is not open, so `on` must
  // look at all three before it says the mic is already on.
  const bool mic_off = core::contract::session::open_now(state->mic_off);
  const bool paused = core::contract::session::open_now(state->paused);
  const bool refused_mic =
      std::find(state->no_permission.begin(), state->no_permission.end(), core::contract::session::Track::mic) !=
      state->no_permission.end();
  auto permission_failure = [&](std::string_view why) {
    return std::unexpected(permission_missing(std::string(core::contract::session::word(Track::mic)),
                                              say::mic_not_permitted(ctx.lang, mic_pane, cmd.say("mic on")),
                                              {{"why", Json(std::string(why))}}));
  };
  // The same result serves a switch made now and one that was already in place, so a repeated
  // command gives the same JSON.
  const Json result = done_object(id, "mic", std::string(word));
  if (on) {
    if (!mic_off && !refused_mic && !paused)
      return emit_done(ctx, result, std::array{std::string(text_by_id(ctx.lang, strings::sentence::mic_already_on))});
    // Permission is settled here before the recorder is asked, and only for `on`; switching off
    // needs none.
    auto standing = spawn::standing(core::capture::Which::mic);
    if (standing == core::capture::Standing::not_asked) {
      // Must come before the question, so that an interrupt during the wait is seen by the
      // callback and ends in the stopped answer.
      catch_interrupts();
      const int asked = spawn::ask(core::capture::Which::mic, [] { return interrupted(); });
      if (asked == 4)
        return std::unexpected(stopped_by_user(text_by_id(ctx.lang, strings::sentence::permissions_wait_stopped)));
      // 5 counts as granted, and 4 has already returned above. Other values are cast as they are,
      // so the numbers `ask` returns must stay in step with `Standing`.
      standing = asked == 5 ? core::capture::Standing::granted : static_cast<core::capture::Standing>(asked);
    }
    if (standing == core::capture::Standing::denied) return permission_failure("denied");
    // Still not asked after the question was put means that nobody answered it, which is reported
    // apart from a denial.
    if (standing == core::capture::Standing::not_asked) return permission_failure("no_answer");
  } else if (mic_off && !paused) {
    // While paused this shortcut is skipped, and `off` is sent to the recorder even if the mic is
    // already off.
    return emit_done(ctx, result, std::array{std::string(text_by_id(ctx.lang, strings::sentence::mic_already_off))});
  }
  const auto sent = socket::unix::send(id, socket::Request::mic(on), std::chrono::seconds(15), state->control_socket);
  const auto* reply = std::get_if<socket::Reply>(&sent);
  // Anything but a `Reply` means the recorder gave no usable answer within the wait, so the
  // sentence points to `status` and does not claim the switch was made or refused.
  if (!reply) {
    return std::unexpected(recorder_not_answering(id, say::mic_not_answered(ctx.lang, cmd.say("status"))));
  }
  if (!reply->ok) {
    // The recorder can be refused even when the check above found permission granted, so its own
    // answer counts.
    if (reply->error == "permission") {
      note_responsible(session.dir());
      return permission_failure("denied");
    }
    static constexpr std::string_view events[] = {"mic_on_failed", "mic_off_failed"};
    (void)os_error_in_run_log(session.dir(), events);
    return std::unexpected(Failure{
        .code = "capture_failed",
        .which = id,
        .sentence = say::mic_would_not_switch(ctx.lang, cmd.say("status")),
        .fields = {{"track", Json(reply->track.value_or(std::string(core::contract::session::word(Track::mic))))}},
        .exit = cli::Exit::failed,
    });
  }
  // During a pause the switch takes effect only on resume, and the sentence says so.
  std::string sentence;
  if (paused)
    sentence = std::string(on ? text_by_id(ctx.lang, strings::sentence::mic_on_after_resume)
                              : text_by_id(ctx.lang, strings::sentence::mic_off_after_resume));
  else
    sentence = on ? std::string(text_by_id(ctx.lang, strings::sentence::mic_on_from_now))
                  : say::mic_is_off(ctx.lang, cmd.say("mic on"));
  return emit_done(ctx, result, std::array{sentence});
}

Ended cmd_pause(const LibraryOption& library_option, bool pause, const std::optional<std::string>& name,
                const OutputContext& ctx) {
  auto live = live_meeting(library_option, name, ctx.lang, "not_a_recording",
                           text_by_id(ctx.lang, strings::sentence::pause_not_in_transcription),
                           text_by_id(ctx.lang, strings::sentence::pause_meeting_not_recording));
  if (!live) return std::unexpected(std::move(live.error()));
  const auto& [session, state_read, cmd, id] = *live;
  const State* state = &state_read;
  const Json result = done_object(id, "paused", pause);
  const bool paused = core::contract::session::open_now(state->paused);
  // Pausing twice, or resuming what is not paused, succeeds without contacting the recorder.
  if (pause && paused)
    return emit_done(ctx, result, std::array{std::string(text_by_id(ctx.lang, strings::sentence::already_paused))});
  if (!pause && !paused)
    return emit_done(ctx, result, std::array{std::string(text_by_id(ctx.lang, strings::sentence::not_paused))});
  const auto sent = socket::unix::send(id, socket::Request::pause(pause), std::chrono::seconds(15), state->control_socket);
  const auto* reply = std::get_if<socket::Reply>(&sent);
  if (!reply) {
    return std::unexpected(recorder_not_answering(id, say::pause_not_answered(ctx.lang, cmd.say("status"))));
  }
  if (!reply->ok) {
    if (reply->error == "permission") {
      note_responsible(session.dir());
      // Only the system track's word selects the system sentence and settings; any other value is
      // treated as the mic.
      const bool system = reply->which == core::contract::session::word(Track::system);
      const std::string sentence = system ? say::resume_system_not_permitted(ctx.lang, system_pane, cmd.say("resume"))
                                          : say::resume_mic_not_permitted(ctx.lang, mic_pane, cmd.say("resume"));
      return std::unexpected(
          permission_missing(std::string(core::contract::session::word(system ? Track::system : Track::mic)), sentence,
                             {{"why", Json("denied")}}));
    }
    static constexpr std::string_view events[] = {"pause_failed", "resume_failed"};
    (void)os_error_in_run_log(session.dir(), events);
    // The track is given only when the recorder named one, since a pause concerns more than one
    // track and there is no default to fall back on.
    Fields fields;
    if (reply->track) fields.emplace_back("track", Json(*reply->track));
    return std::unexpected(Failure{
        .code = "capture_failed",
        .which = id,
        .sentence = pause ? say::pause_failed(ctx.lang, cmd.say("status")) : say::resume_failed(ctx.lang, cmd.say("status")),
        .fields = fields,
        .exit = cli::Exit::failed,
    });
  }
  std::string sentence;
  if (pause) {
    sentence = say::is_paused(ctx.lang, cmd.say("resume"));
  } else {
    // Read again because the first state dates from before the resume. If this read fails, the
    // earlier state decides whether the sentence says the mic is still off.
    auto again = session.read_state();
    const bool mic_off = core::contract::session::open_now(again ? again->mic_off : state->mic_off);
    sentence = std::string(mic_off ? text_by_id(ctx.lang, strings::sentence::recording_resumed_mic_off)
                                   : text_by_id(ctx.lang, strings::sentence::recording_resumed));
  }
  return emit_done(ctx, result, std::array{sentence});
}

}  // namespace quorvel::cli
