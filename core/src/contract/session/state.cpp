/*
 * Turns the run state of a session, and the small records nested in it, into JSON and back. Each
 * record has a to_json, a from_json that reports which error stopped it, and a quick::read
 * overload that takes a simdjson element and answers only true or false. The three spell out the
 * same keys separately, so a field added to one has to be added to the others, or it is lost
 * between writing and reading. write_state stores a whole State through to_json. same_value and
 * release help callers compare values and drop what belongs to a running process.
 */
#include "contract/session/state.hpp"

#include "contract/session/quick.hpp"

namespace core::contract::session {

Json JoinedLate::to_json() const { return Writer().always("track", track).always("at_s", at_s).done(); }

// Both keys are required. The || chain stops at the first take that fails, so err describes that
// field and later ones are not tried. The other from_json functions here work the same way.
Parsed<JoinedLate> JoinedLate::from_json(const Json& v) {
  auto o = Object::of(v, "JoinedLate");
  if (!o) return std::unexpected(o.error());
  JoinedLate j;
  json::Error err;
  if (!take(o->required<Track>("track"), j.track, err) || !take(o->required<double>("at_s"), j.at_s, err))
    return std::unexpected(std::move(err));
  return j;
}

// Only the last stretch is looked at, so stretches have to be kept in the order they began. With
// 10 to 20 followed by one from 35 without an end the answer is true; once that one gets its to_s
// it is false, as it is for an empty list.
bool open_now(const std::vector<MicOff>& stretches) { return !stretches.empty() && !stretches.back().to_s; }

Json MicOff::to_json() const { return Writer().always("from_s", from_s).when_present("to_s", to_s).done(); }

// A missing to_s is accepted and means the stretch has not ended, which is what open_now tests.
// State uses this type for both mic_off and paused.
Parsed<MicOff> MicOff::from_json(const Json& v) {
  auto o = Object::of(v, "MicOff");
  if (!o) return std::unexpected(o.error());
  MicOff m;
  json::Error err;
  if (!take(o->required<double>("from_s"), m.from_s, err) || !take(o->optional<double>("to_s"), m.to_s, err))
    return std::unexpected(std::move(err));
  return m;
}

Json Interrupted::to_json() const { return Writer().always("at_s", at_s).always("why", why).done(); }

// Here why is free text and any string passes, unlike the why of PendingTranscription, which has
// to read as a TranscriptionGap.
Parsed<Interrupted> Interrupted::from_json(const Json& v) {
  auto o = Object::of(v, "Interrupted");
  if (!o) return std::unexpected(o.error());
  Interrupted i;
  json::Error err;
  if (!take(o->required<double>("at_s"), i.at_s, err) || !take(o->required<std::string>("why"), i.why, err))
    return std::unexpected(std::move(err));
  return i;
}

Json PendingTranscription::to_json() const {
  return Writer().always("why", why).always("tries", tries).when_present("last_error", last_error).done();
}

Parsed<PendingTranscription> PendingTranscription::from_json(const Json& v) {
  auto o = Object::of(v, "PendingTranscription");
  if (!o) return std::unexpected(o.error());
  PendingTranscription p;
  json::Error err;
  if (!take(o->required<TranscriptionGap>("why"), p.why, err) ||
      !take(o->required<std::uint32_t>("tries"), p.tries, err) ||
      !take(o->optional<std::string>("last_error"), p.last_error, err))
    return std::unexpected(std::move(err));
  return p;
}

// recognised and pending_intelligence are written unconditionally, yet from_json reads them with
// or_empty rather than required, so the writer is stricter than the reader about these two.
Json State::to_json() const {
  return Writer()
      .always("state", state)
      .when_present("detail", detail)
      .when_present("progress", progress)
      .when_present("pid", pid)
      .always("since", since)
      .always("utterances", utterances)
      .always("recognised", recognised)
      .always("speakers", speakers)
      .when_present("audio_s", audio_s)
      .when_present("transcribed_s", transcribed_s)
      .when_present("duration_s", duration_s)
      .when_present("untranscribed_s", untranscribed_s)
      .when_present("last_summary_at", last_summary_at)
      .always("pending_intelligence", pending_intelligence)
      .when_not_empty("pending_transcription", pending_transcription)
      .when_not_empty("no_permission", no_permission)
      .when_not_empty("joined_late", joined_late)
      .when_not_empty("mic_off", mic_off)
      .when_not_empty("paused", paused)
      .when_present("mic_on_resume", mic_on_resume)
      .when_not_empty("silent_tracks", silent_tracks)
      .when_not_empty("interruptions", interruptions)
      .when_present("speakers_hint", speakers_hint)
      .when_present("error", error)
      .when_present("error_code", error_code)
      .when_present("control_socket", control_socket)
      .done();
}

Parsed<State> State::from_json(const Json& v) {
  auto o = Object::of(v, "State");
  if (!o) return std::unexpected(o.error());
  State s;
  json::Error err;
  // The keys are tried in this order and && ends at the first failure, so with several bad fields
  // only the earliest is reported. The half-filled s is local and is dropped in that case.
  bool ok = take(o->required<RunState>("state"), s.state, err) &&
            take(o->optional<Detail>("detail"), s.detail, err) &&
            take(o->optional<double>("progress"), s.progress, err) &&
            take(o->optional<std::uint32_t>("pid"), s.pid, err) &&
            take(o->required<std::string>("since"), s.since, err) &&
            take(o->required<std::uint64_t>("utterances"), s.utterances, err) &&
            take(o->or_empty<std::uint64_t>("recognised"), s.recognised, err) &&
            take(o->required<std::uint64_t>("speakers"), s.speakers, err) &&
            take(o->optional<double>("audio_s"), s.audio_s, err) &&
            take(o->optional<double>("transcribed_s"), s.transcribed_s, err) &&
            take(o->optional<double>("duration_s"), s.duration_s, err) &&
            take(o->optional<double>("untranscribed_s"), s.untranscribed_s, err) &&
            take(o->optional<std::string>("last_summary_at"), s.last_summary_at, err) &&
            take(o->or_empty<std::vector<Pending>>("pending_intelligence"), s.pending_intelligence, err) &&
            take(o->or_empty<std::vector<PendingTranscription>>("pending_transcription"), s.pending_transcription,
                 err) &&
            take(o->or_empty<std::vector<Track>>("no_permission"), s.no_permission, err) &&
            take(o->or_empty<std::vector<JoinedLate>>("joined_late"), s.joined_late, err) &&
            take(o->or_empty<std::vector<MicOff>>("mic_off"), s.mic_off, err) &&
            take(o->or_empty<std::vector<MicOff>>("paused"), s.paused, err) &&
            take(o->optional<bool>("mic_on_resume"), s.mic_on_resume, err) &&
            take(o->or_empty<std::vector<Track>>("silent_tracks"), s.silent_tracks, err) &&
            take(o->or_empty<std::vector<Interrupted>>("interruptions"), s.interruptions, err) &&
            take(o->optional<std::string>("speakers_hint"), s.speakers_hint, err) &&
            take(o->optional<std::string>("error"), s.error, err) &&
            take(o->optional<std::string>("error_code"), s.error_code, err) &&
            take(o->optional<std::string>("control_socket"), s.control_socket, err);
  if (!ok) return std::unexpected(std::move(err));
  return s;
}

std::expected<Json, io::Error> State::to_value() const {
  // Building the value allocates; nothing else can fail, but an allocation
  // failure is still reported rather than thrown across the module.
  try {
    return to_json();
  } catch (const std::exception& e) {
    return std::unexpected(io::Error::make(io::Kind::other, e.what()));
  }
}

// Clears three fields in memory only; the caller still has to call write_state for the file to
// change. Everything else, including open mic_off and paused stretches, is left as it was.
void State::release() {
  pid.reset();
  control_socket.reset();
  mic_on_resume.reset();
}

// Deep equality in which the order of object keys does not count but the order of array elements
// does: {"a":1,"b":2} matches {"b":2,"a":1}, while [1,2] does not match [2,1].
bool same_value(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    // The loop below only looks up the keys of a in b. Without the size check {"a":1} would match
    // {"a":1,"b":2}.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    // Elements go through same_value rather than ==, so objects inside arrays are also compared
    // without regard to key order.
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  // Reached by plain values and by pairs of different kinds, such as an object against an array.
  return a == b;
}

// The state given is written in full and nothing is merged here with what p already holds, so a
// caller changing one field has to start from the complete state.
std::expected<void, io::Error> write_state(const std::filesystem::path& p, const State& state) {
  return write_whole(p, state.to_json());
}

// ---- straight from simdjson (quick.hpp) ----

namespace quick {

// The && chain keeps o from being dereferenced when e is not an object. Fields are stored straight
// into j, so after false it may be partly filled: track can be set although at_s failed. This
// holds for each read below.
bool read(Element e, JoinedLate& j) {
  auto o = Object::of(e);
  return o && o->required("track", j.track) && o->required("at_s", j.at_s);
}

bool read(Element e, MicOff& m) {
  auto o = Object::of(e);
  return o && o->required("from_s", m.from_s) && o->optional("to_s", m.to_s);
}

bool read(Element e, Interrupted& i) {
  auto o = Object::of(e);
  return o && o->required("at_s", i.at_s) && o->required("why", i.why);
}

bool read(Element e, PendingTranscription& p) {
  auto o = Object::of(e);
  return o && o->required("why", p.why) && o->required("tries", p.tries) && o->optional("last_error", p.last_error);
}

// Has to keep the same split into required, optional and or_empty keys as State::from_json, or a
// file accepted by one reader would be refused by the other. Unlike from_json it fills the
// caller's State in place and gives no reason on failure, so s should not be used after false.
bool read(Element e, State& s) {
  auto o = Object::of(e);
  return o && o->required("state", s.state) && o->optional("detail", s.detail) &&
         o->optional("progress", s.progress) && o->optional("pid", s.pid) && o->required("since", s.since) &&
         o->required("utterances", s.utterances) && o->or_empty("recognised", s.recognised) &&
         o->required("speakers", s.speakers) && o->optional("audio_s", s.audio_s) &&
         o->optional("transcribed_s", s.transcribed_s) && o->optional("duration_s", s.duration_s) &&
         o->optional("untranscribed_s", s.untranscribed_s) && o->optional("last_summary_at", s.last_summary_at) &&
         o->or_empty("pending_intelligence", s.pending_intelligence) &&
         o->or_empty("pending_transcription", s.pending_transcription) &&
         o->or_empty("no_permission", s.no_permission) && o->or_empty("joined_late", s.joined_late) &&
         o->or_empty("mic_off", s.mic_off) && o->or_empty("paused", s.paused) &&
         o->optional("mic_on_resume", s.mic_on_resume) && o->or_empty("silent_tracks", s.silent_tracks) &&
         o->or_empty("interruptions", s.interruptions) && o->optional("speakers_hint", s.speakers_hint) &&
         o->optional("error", s.error) && o->optional("error_code", s.error_code) &&
         o->optional("control_socket", s.control_socket);
}

}  // namespace quick

}  // namespace core::contract::session
