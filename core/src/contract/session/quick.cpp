#include "contract/session/quick.hpp"

#include <map>

#include "contract/atomic.hpp"
#include "contract/session/speakers.hpp"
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
  Element v;
  if (object_.at_key(key).get(v) != simdjson::SUCCESS) return std::nullopt;
  return v;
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

}  // namespace core::contract::session::quick
