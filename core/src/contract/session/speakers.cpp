/*
 * Keeps who speaks in a meeting: the table of speaker labels with their names and spoken seconds,
 * and its conversion to and from speakers.json. The table can be rebuilt from transcript lines,
 * take over names from the copy on disk, and answer who was named and by whom. Reading tries the
 * quick readers at the end of the file first and then the strict from_json functions, so both sets
 * must accept the same members. A change to the file takes the lock first, then reads and writes
 * through the handle that holds it.
 */
#include "contract/session/speakers.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <tuple>

#include "contract/caps.hpp"
#include "contract/pinyin.hpp"
#include "contract/session/quick.hpp"
#include "contract/session/transcript.hpp"
#include "json/hundredths.hpp"
#include "text/white_space.hpp"

namespace core::contract::session {

namespace {

template <class T>
Json map_json(const std::map<std::string, T>& map) {
  Json o = Json::object();
  for (const auto& [key, value] : map) o[key] = to_json_value(value);
  return o;
}

// The file form's maps arrive in file order; a std::map puts them in byte order.
template <class T>
std::map<std::string, T> to_map(std::vector<std::pair<std::string, T>> entries) {
  std::map<std::string, T> out;
  // A repeated key keeps its last value: entries A=1, B=5, A=2 give A=2, B=5. A plain insert would
  // keep A=1.
  for (auto& [key, value] : entries) out.insert_or_assign(std::move(key), std::move(value));
  return out;
}

// A name of nothing but white space counts as no name, so callers may dereference info.name once
// this returns true.
bool usable_name(const SpeakerInfo& info) { return info.name && !text::is_blank(*info.name); }

}  // namespace

Json Guess::to_json() const { return Writer().always("name", name).always("refs", refs).done(); }

Parsed<Guess> Guess::from_json(const Json& v) {
  auto o = Object::of(v, "Guess");
  if (!o) return std::unexpected(o.error());
  Guess g;
  json::Error err;
  // The chain stops at the first member that fails, so err describes that member and later ones
  // are not read.
  bool ok = take(o->required<std::string>("name"), g.name, err) &&
            take(o->required<std::vector<std::string>>("refs"), g.refs, err);
  if (!ok) return std::unexpected(std::move(err));
  return g;
}

Json SpeakerInfo::to_json() const {
  // Only seconds is written unconditionally, which matches from_json, where it is the only
  // required member.
  return Writer()
      .when_present("name", name)
      .when_present("source", source)
      .when_present("guess", guess)
      .when_present("enrolled", enrolled)
      .always("seconds", seconds)
      .done();
}

Parsed<SpeakerInfo> SpeakerInfo::from_json(const Json& v) {
  auto o = Object::of(v, "SpeakerInfo");
  if (!o) return std::unexpected(o.error());
  SpeakerInfo s;
  json::Error err;
  bool ok = take(o->optional<std::string>("name"), s.name, err) &&
            take(o->optional<NameSource>("source"), s.source, err) &&
            take(o->optional<Guess>("guess"), s.guess, err) &&
            take(o->optional<bool>("enrolled"), s.enrolled, err) &&
            take(o->required<double>("seconds"), s.seconds, err);
  if (!ok) return std::unexpected(std::move(err));
  return s;
}

Json DiarizationSegment::to_json() const {
  return Writer().always("t0", t0).always("t1", t1).always("cluster", cluster).done();
}

Parsed<DiarizationSegment> DiarizationSegment::from_json(const Json& v) {
  auto o = Object::of(v, "DiarizationSegment");
  if (!o) return std::unexpected(o.error());
  DiarizationSegment d;
  json::Error err;
  bool ok = take(o->required<double>("t0"), d.t0, err) && take(o->required<double>("t1"), d.t1, err) &&
            take(o->required<std::string>("cluster"), d.cluster, err);
  if (!ok) return std::unexpected(std::move(err));
  return d;
}

Json NamedBy::to_json() const {
  return Writer().always("line", line).always("at", at).when_present("enrolled", enrolled).done();
}

Parsed<NamedBy> NamedBy::from_json(const Json& v) {
  auto o = Object::of(v, "NamedBy");
  if (!o) return std::unexpected(o.error());
  NamedBy n;
  json::Error err;
  bool ok = take(o->required<std::string>("line"), n.line, err) &&
            take(o->required<std::string>("at"), n.at, err) &&
            take(o->optional<bool>("enrolled"), n.enrolled, err);
  if (!ok) return std::unexpected(std::move(err));
  return n;
}

Json GuessShown::to_json() const {
  return Writer().always("speaker", speaker).always("name", name).always("refs", refs).always("count", count).done();
}

Json Speakers::to_json() const {
  Writer w;
  w.always("speakers", map_json(speakers)).always("diarization", diarization).always("mapping", map_json(mapping));
  w.when_true("slots_full", slots_full);
  // Left out when empty, like slots_full when false; from_json reads both through or_empty, so the
  // record comes back the same.
  if (!named_by.empty()) w.always("named_by", map_json(named_by));
  return w.done();
}

Parsed<Speakers> Speakers::from_json(const Json& v) {
  auto o = Object::of(v, "Speakers");
  if (!o) return std::unexpected(o.error());
  Speakers s;
  json::Error err;
  // The maps are read as lists of pairs first, which keeps file order and repeated keys until
  // to_map settles them.
  std::vector<std::pair<std::string, SpeakerInfo>> table;
  std::vector<std::pair<std::string, std::string>> mapping;
  std::vector<std::pair<std::string, std::vector<NamedBy>>> named_by;
  bool ok = take(o->required<decltype(table)>("speakers"), table, err) &&
            take(o->or_empty<std::vector<DiarizationSegment>>("diarization"), s.diarization, err) &&
            take(o->or_empty<decltype(mapping)>("mapping"), mapping, err) &&
            take(o->or_empty<bool>("slots_full"), s.slots_full, err) &&
            take(o->or_empty<decltype(named_by)>("named_by"), named_by, err);
  if (!ok) return std::unexpected(std::move(err));
  s.speakers = to_map(std::move(table));
  s.mapping = to_map(std::move(mapping));
  s.named_by = to_map(std::move(named_by));
  return s;
}

json::ParseOptions Speakers::parse_options() {
  json::ParseOptions options;
  // Writers of older builds merged maps by appending: there the last value stands.
  options.repeat_allowed = [](const std::vector<std::string>& path) {
    // Repeats pass only at a path of exactly one element that names one of these three maps; a
    // deeper path, such as one into a single speaker's entry, does not.
    return path.size() == 1 && (path[0] == "speakers" || path[0] == "mapping" || path[0] == "named_by");
  };
  return options;
}

// Only labels present in both records are touched: a label found only on disk is not added, and
// one found only here keeps what it has. Seconds stay as they are in this record.
void Speakers::adopt_names(const Speakers& on_disk) {
  for (auto& [label, entry] : speakers) {
    auto it = on_disk.speakers.find(label);
    if (it == on_disk.speakers.end()) continue;
    const SpeakerInfo& given = it->second;
    // Name, source and enrolled move together, since the last two describe where the name came
    // from. A disk entry without a name leaves all three alone.
    if (given.name) {
      entry.name = given.name;
      entry.source = given.source;
      entry.enrolled = given.enrolled;
    }
    // Copied even when the disk has none, so a guess dropped on disk is dropped here as well.
    entry.guess = given.guess;
  }
}

// Builds a fresh table with one entry per label heard in the lines, so a label without lines
// disappears together with its name. The diarization, mapping and named_by members are not
// changed.
void Speakers::rebuild_from(std::span<const TranscriptLine> lines) {
  std::map<std::string, SpeakerInfo> table;
  for (const auto& line : lines) {
    // "?" stands for no known speaker and gets no entry.
    if (line.speaker == "?") continue;
    auto [it, added] = table.try_emplace(line.speaker);
    if (added) {
      // Name, source, guess and enrolled carry over from the old entry on the label's first line.
      if (auto old = speakers.find(line.speaker); old != speakers.end()) it->second = old->second;
      // The copied entry brings its old total along; without this reset a second rebuild would
      // count the same lines twice.
      it->second.seconds = 0.0;
    }
    double d = line.t1 - line.t0;
    // A line with t0 5.0 and t1 4.0 adds nothing instead of taking a second away, and one NaN
    // cannot spoil the whole total.
    if (std::isnan(d) || d < 0.0) d = 0.0;
    // Rounded after every line, so the total is the same however the lines are grouped later.
    it->second.seconds = json::hundredths(it->second.seconds + d);
  }
  speakers = std::move(table);
}

// Lists each named person once, in the order they first spoke. Lines without words or without a
// usable name do not count, and two labels that carry the same trimmed name become one person.
std::vector<std::string> Speakers::named_people(std::span<const TranscriptLine> lines) const {
  if (speakers.empty()) return {};
  struct First {
    double t0;
    std::string_view id;
  };
  auto earlier = [](double t0a, std::string_view ida, double t0b, std::string_view idb) {
    // A total order even for NaN, where a plain < would break the ordering std::sort relies on.
    // Equal times fall back to the line id.
    auto by_time = std::strong_order(t0a, t0b);
    if (by_time != 0) return by_time < 0;
    return ida < idb;
  };
  // Keys and ids are views into this record and the lines, which both outlive the map; the names
  // are copied only into the result.
  std::map<std::string_view, First> first;
  for (const auto& line : lines) {
    if (line.speaker == "?" || !line.has_words()) continue;
    auto it = speakers.find(line.speaker);
    if (it == speakers.end() || !usable_name(it->second)) continue;
    auto name = text::trim_white_space(*it->second.name);
    auto [slot, added] = first.try_emplace(name, First{line.t0, line.id});
    // Lines need not be in time order. With Ann at 12.0, Bo at 3.5 and Ann again at 1.0, Ann's
    // slot moves to 1.0 and she is listed before Bo.
    if (!added && earlier(line.t0, line.id, slot->second.t0, slot->second.id)) slot->second = First{line.t0, line.id};
  }
  std::vector<std::pair<std::string_view, First>> order(first.begin(), first.end());
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (earlier(a.second.t0, a.second.id, b.second.t0, b.second.id)) return true;
    if (earlier(b.second.t0, b.second.id, a.second.t0, a.second.id)) return false;
    // Reached only when time and id are both equal; the name then keeps the result the same on
    // every run.
    return a.first < b.first;
  });
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& [name, _] : order) out.emplace_back(name);
  return out;
}

bool Speakers::given_by_a_person(std::string_view label) const {
  auto it = speakers.find(std::string(label));
  if (it == speakers.end() || !usable_name(it->second)) return false;
  const SpeakerInfo& info = it->second;
  // A recorded source settles the question; the rules below serve only entries without one.
  if (info.source) return *info.source == NameSource::person;
  // Older writers kept no source: a naming on record, or a name not from enrolment, was a person's.
  if (named_by.contains(*info.name)) return true;
  // A missing enrolled flag counts as false, so a name with neither source nor flag is taken as a
  // person's.
  return !info.enrolled.value_or(false);
}

std::optional<std::string_view> Speakers::name_of(std::string_view label) const {
  auto it = speakers.find(std::string(label));
  if (it == speakers.end() || !usable_name(it->second)) return std::nullopt;
  // The name as stored, untrimmed, and as a view into this record: it must not be used after the
  // entry changes or the record ends.
  return std::string_view(*it->second.name);
}

std::optional<std::string> Speakers::name_in(std::string_view label, std::string_view lang) const {
  auto name = name_of(label);
  if (!name) return std::nullopt;
  return pinyin::name_in(*name, lang).str();
}

std::expected<Speakers, io::Error> SpeakersFile::read() const { return session_.read_speakers(); }

std::expected<void, io::Error> SpeakersFile::write(const Speakers& speakers) const {
  return write_whole(session_.speakers_path(), speakers.to_json());
}

std::expected<Speakers, io::Error> Session::read_speakers() const {
  // Straight from simdjson when the file reads as it stands; strictly otherwise.
  if (auto text = text_again(speakers_path(), caps::speakers))
    if (auto quick = quick::record<Speakers>(*text)) return std::move(*quick);
  // The parse options let repeated keys through in the three maps, where to_map then keeps the
  // last value.
  auto s = read_record<Speakers>(speakers_path(), caps::speakers, Speakers::parse_options());
  if (!s) {
    // Only absence becomes an empty record. Any other failure is passed on, so a caller does not
    // mistake a damaged file for an empty one and write over it.
    if (s.error().is(io::Kind::not_found)) return Speakers{};
    return std::unexpected(s.error());
  }
  return std::move(*s);
}

std::expected<SpeakersFile, io::Error> Session::lock_speakers() const {
  auto held = atomic::FileLock::take(data() / "speakers.json.lock");
  if (!held) return std::unexpected(held.error());
  // The lock moves into the handle, so it lasts beyond this call. Read through the handle before
  // writing, since write replaces the whole file with the record it is given.
  return SpeakersFile(*this, std::move(*held));
}

// ---- straight from simdjson (quick.hpp) ----

namespace quick {

// The quick readers only say yes or no; after a no, read_speakers turns to from_json, which
// carries the reason. A member added to one form must be added to the other, or the result would
// depend on which path read the file.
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
  // The last value wins here too, as in the strict form.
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
  // The maps are filled only after every member has been read, so a failure above leaves these
  // three untouched.
  s.speakers = to_map(std::move(table));
  s.mapping = to_map(std::move(mapping));
  s.named_by = to_map(std::move(named_by));
  return true;
}

}  // namespace quick

}  // namespace core::contract::session
