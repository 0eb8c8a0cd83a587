#include "contract/session/quick.hpp"

#include <map>

#include "contract/atomic.hpp"
#include "contract/session/meta.hpp"
#include "contract/session/queue.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/state.hpp"
#include "contract/session/transcript.hpp"
#include "json/fast.hpp"

namespace core::contract::session::quick {

bool read(Element e, std::string& out) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}

bool read(Element e, double& out) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::DOUBLE: out = e.get_double().value_unsafe(); return true;
    case element_type::INT64: out = static_cast<double>(e.get_int64().value_unsafe()); return true;
    case element_type::UINT64: out = static_cast<double>(e.get_uint64().value_unsafe()); return true;
    default: return false;
  }
}

bool read(Element e, bool& out) { return e.get_bool().get(out) == simdjson::SUCCESS; }

std::optional<Object> Object::of(Element e) {
  simdjson::dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
  return Object(o);
}

std::optional<Element> Object::find_raw(std::string_view key) const {
  // Keys are distinct here: the first match from anywhere is the only one.
  const auto end = object_.end();
  for (auto it = next_; it != end; ++it)
    if (it.key_equals(key)) {
      next_ = it;
      ++next_;
      return it.value();
    }
  for (auto it = object_.begin(); it != next_; ++it)
    if (it.key_equals(key)) {
      next_ = it;
      ++next_;
      return it.value();
    }
  return std::nullopt;
}

std::optional<Element> Object::find(std::string_view key) const {
  auto v = find_raw(key);
  if (!v || v->is_null()) return std::nullopt;
  return v;
}

bool read(Element e, TranscriptLine& l) {
  auto o = Object::of(e);
  if (!o) return false;
  if (!(o->required("id", l.id) && o->required("t0", l.t0) && o->required("t1", l.t1) &&
        o->required("track", l.track) && o->required("speaker", l.speaker) && o->required("text", l.text) &&
        o->required("lang", l.lang) && o->required("conf", l.conf) && o->required("src", l.src) &&
        o->required("rev", l.rev) && o->optional("replaced_by", l.replaced_by)))
    return false;
  // `echo` may be missing, but a null in its place is refused.
  auto echo = o->find_raw("echo");
  if (!echo) {
    l.echo = false;
    return true;
  }
  return read(*echo, l.echo);
}

bool read(Element e, Background& b) {
  auto o = Object::of(e);
  return o && o->required("term", b.term) && o->required("text", b.text) && o->optional("source", b.source);
}

bool read(Element e, SummaryLine& s) {
  auto o = Object::of(e);
  return o && o->required("id", s.id) && o->required("t0", s.t0) && o->required("t1", s.t1) &&
         o->required("lang", s.lang) && o->required("text", s.text) && o->or_empty("background", s.background) &&
         o->required("generated_by", s.generated_by) && o->required("at", s.at);
}

bool read(Element e, Guess& g) {
  auto o = Object::of(e);
  return o && o->required("name", g.name) && o->required("refs", g.refs);
}

bool read(Element e, SpeakerInfo& s) {
  auto o = Object::of(e);
  return o && o->optional("name", s.name) && o->optional("source", s.source) && o->optional("guess", s.guess) &&
         o->optional("enrolled", s.enrolled) && o->required("seconds", s.seconds);
}

bool read(Element e, DiarizationSegment& d) {
  auto o = Object::of(e);
  return o && o->required("t0", d.t0) && o->required("t1", d.t1) && o->required("cluster", d.cluster);
}

bool read(Element e, NamedBy& n) {
  auto o = Object::of(e);
  return o && o->required("line", n.line) && o->required("at", n.at) && o->optional("enrolled", n.enrolled);
}

namespace {

template <class T>
std::map<std::string, T> to_map(std::vector<std::pair<std::string, T>> entries) {
  std::map<std::string, T> out;
  for (auto& [key, value] : entries) out.insert_or_assign(std::move(key), std::move(value));
  return out;
}

}  // namespace

bool read(Element e, Speakers& s) {
  auto o = Object::of(e);
  if (!o) return false;
  std::vector<std::pair<std::string, SpeakerInfo>> table;
  std::vector<std::pair<std::string, std::string>> mapping;
  std::vector<std::pair<std::string, std::vector<NamedBy>>> named_by;
  if (!(o->required("speakers", table) && o->or_empty("diarization", s.diarization) &&
        o->or_empty("mapping", mapping) && o->or_empty("slots_full", s.slots_full) &&
        o->or_empty("named_by", named_by)))
    return false;
  s.speakers = to_map(std::move(table));
  s.mapping = to_map(std::move(mapping));
  s.named_by = to_map(std::move(named_by));
  return true;
}

bool read(Element e, ScheduledBy& s) {
  auto o = Object::of(e);
  return o && o->required("id", s.id) && o->required("until", s.until);
}

bool read(Element e, Device& d) {
  auto o = Object::of(e);
  return o && o->required("name", d.name) && o->required("platform", d.platform) &&
         o->required("impl_version", d.impl_version);
}

bool read(Element e, Meta& m) {
  auto o = Object::of(e);
  return o && o->required("id", m.id) && o->required("title", m.title) && o->optional("created_at", m.created_at) &&
         o->required("started_at", m.started_at) && o->optional("ended_at", m.ended_at) &&
         o->optional("recorded_at_source", m.recorded_at_source) && o->optional("stop_reason", m.stop_reason) &&
         o->optional("schedule", m.schedule) && o->required("sources", m.sources) &&
         o->optional("participants", m.participants) && o->optional("expected_speakers", m.expected_speakers) &&
         o->required("device", m.device) && o->or_empty("tags", m.tags) && o->required("status", m.status);
}

bool read(Element e, Running& r) {
  auto o = Object::of(e);
  return o && o->required("pid", r.pid) && o->required("since", r.since) && o->optional("who", r.who) &&
         o->optional("part", r.part) && o->optional("parts", r.parts) && o->optional("eta_s", r.eta_s) &&
         o->optional("host", r.host) && o->optional("started", r.started);
}

bool read(Element e, Pending& p) {
  auto o = Object::of(e);
  return o && o->required("kind", p.kind) && o->required("lang", p.lang) && o->optional("range", p.range) &&
         o->required("tries", p.tries) && o->optional("last_error", p.last_error) &&
         o->optional("last_detail", p.last_detail) && o->optional("running", p.running) &&
         o->optional("limit_min", p.limit_min) && o->optional("who", p.who);
}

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

bool read(Element e, State& s) {
  auto o = Object::of(e);
  return o && o->required("state", s.state) && o->optional("detail", s.detail) &&
         o->optional("progress", s.progress) && o->optional("pid", s.pid) && o->required("since", s.since) &&
         o->required("utterances", s.utterances) && o->or_empty("recognised", s.recognised) &&
         o->required("speakers", s.speakers) && o->optional("audio_s", s.audio_s) &&
         o->optional("transcribed_s", s.transcribed_s) && o->optional("duration_s", s.duration_s) &&
         o->optional("last_summary_at", s.last_summary_at) &&
         o->or_empty("pending_intelligence", s.pending_intelligence) &&
         o->or_empty("pending_transcription", s.pending_transcription) &&
         o->or_empty("no_permission", s.no_permission) && o->or_empty("joined_late", s.joined_late) &&
         o->or_empty("mic_off", s.mic_off) && o->or_empty("paused", s.paused) &&
         o->optional("mic_on_resume", s.mic_on_resume) && o->or_empty("silent_tracks", s.silent_tracks) &&
         o->or_empty("interruptions", s.interruptions) && o->optional("speakers_hint", s.speakers_hint) &&
         o->optional("error", s.error) && o->optional("control_socket", s.control_socket);
}

template <class R>
std::optional<std::vector<R>> lines(const std::filesystem::path& p) {
  auto text = atomic::read_line_views(p);
  if (!text) return std::nullopt;
  std::vector<R> out;
  out.reserve(text->size());
  for (std::size_t i = 0; i < text->size(); ++i) {
    auto root = json::parse_dom(text->line(i));
    if (!root) return std::nullopt;
    R r;
    if (!read(*root, r)) return std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

template <class R>
std::optional<R> record(std::string_view text) {
  auto root = json::parse_dom(text);
  if (!root) return std::nullopt;
  R r;
  if (!read(*root, r)) return std::nullopt;
  return r;
}

template std::optional<std::vector<TranscriptLine>> lines<TranscriptLine>(const std::filesystem::path&);
template std::optional<std::vector<SummaryLine>> lines<SummaryLine>(const std::filesystem::path&);
template std::optional<TranscriptLine> record<TranscriptLine>(std::string_view);
template std::optional<SummaryLine> record<SummaryLine>(std::string_view);
template std::optional<Speakers> record<Speakers>(std::string_view);
template std::optional<Meta> record<Meta>(std::string_view);
template std::optional<State> record<State>(std::string_view);

}  // namespace core::contract::session::quick
