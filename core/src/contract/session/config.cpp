/*
 * Turns the two settings files into records and changes them key by key. A read fetches the text,
 * parses it against the Shape declared for that file, then fills the record through from_json; a
 * failure on the way comes back with the file's path added. The edits bypass the records: they
 * parse the text to plain JSON, change that object and write it back whole. For the library config
 * this happens while its lock is held. A key added to a record has to be added to its shape, to
 * from_json and to to_json alike.
 */
#include "contract/session/config.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "audio/placeholder.hpp"
#include "contract/atomic.hpp"
#include "contract/gate.hpp"
#include "contract/layout.hpp"
#include "contract/session/key_ref.hpp"
#include "json/settings.hpp"
#include "log/cause.hpp"
#include "platform.hpp"
#include "text/white_space.hpp"

namespace core::contract::session {

namespace fs = std::filesystem;

namespace {

io::Error not_an_object() { return io::Error::make(io::Kind::other, "config.json is not an object"); }

using json::Shape;
using json::ShapeField;
using ShapeKind = Shape::Kind;

// The base of the other shape builders: word and record start from it, then fill in what their
// kind needs.
Shape scalar(ShapeKind kind, bool nullable = false) {
  Shape s;
  s.kind = kind;
  s.nullable = nullable;
  return s;
}

// The allowed words are copied from Words<E>::words, the same table that names the enumerators. A
// spelling listed only in an enum's `accepted` does not get into the shape.
template <class E>
Shape word(bool nullable) {
  Shape s = scalar(ShapeKind::word, nullable);
  s.name = std::string(Words<E>::name);
  for (auto w : Words<E>::words) s.words.emplace_back(w);
  return s;
}

Shape record(std::string name, std::vector<ShapeField> fields, bool nullable = false) {
  Shape s = scalar(ShapeKind::record, nullable);
  s.name = std::move(name);
  s.fields = std::move(fields);
  return s;
}

// Required fields refuse null; optional ones read null as absent; the flag and
// the tags may be left out but never given as null.
ShapeField required(std::string key, Shape shape) { return {std::move(key), true, std::move(shape)}; }
// The shape is taken by value, so marking it nullable leaves the caller's own shape as it was.
// That is what lets `text` and `count` below serve required and optional fields alike.
ShapeField optional(std::string key, Shape shape) {
  shape.nullable = true;
  return {std::move(key), false, std::move(shape)};
}
ShapeField defaulted(std::string key, Shape shape) { return {std::move(key), false, std::move(shape)}; }

// Built once, on the first call, and shared by each later parse. Its keys and their required or
// optional standing mirror Config::from_json; if the two drift apart, a text can pass here and
// still fail there.
const Shape& library_config_shape() {
  static const Shape shape = [] {
    // A list holds the shape of its members in `element`, here a single string shape.
    Shape tags = scalar(ShapeKind::list);
    tags.element.push_back(scalar(ShapeKind::string));
    const Shape text = scalar(ShapeKind::string);
    const Shape count = scalar(ShapeKind::u32);
    return record("Config",
                  {
                      required("library_version", count),
                      required("default_lang", text),
                      required("intelligence", record("Intelligence", {
                                                                          required("mode", word<IntelligenceMode>(false)),
                                                                          optional("endpoint", text),
                                                                          optional("key_ref", text),
                                                                          optional("model", text),
                                                                          optional("agent", text),
                                                                          optional("effort", text),
                                                                      })),
                      optional("recognizer", text),
                      optional("consent", scalar(ShapeKind::any)),
                      optional("summary_interval_min", count),
                      defaulted("minutes_both_langs", scalar(ShapeKind::boolean)),
                      defaulted("default_tags", tags),
                      optional("audio_retention", word<Retention>(true)),
                      optional("threads", record("Threads", {
                                                                optional("asr", count),
                                                                optional("embed", count),
                                                                optional("diarize", count),
                                                            })),
                  });
  }();
  return shape;
}

// Both keys are optional, so an empty object is a valid app config and gives a record with neither
// value set.
const Shape& app_config_shape() {
  static const Shape shape = record("AppConfig", {
                                                     optional("library", scalar(ShapeKind::string)),
                                                     optional("terms_accepted", scalar(ShapeKind::string)),
                                                 });
  return shape;
}

// The text read against the shape, then made into the record: a text that
// passed the shape always makes one.
template <class R>
std::expected<R, json::Error> read_settings(std::string_view text, const Shape& shape) {
  // Errors found here come from the settings reader, before a record exists. Nesting beyond
  // config_max_depth is bounded in this call, for both files.
  auto value = json::parse_settings(text, shape, config_max_depth);
  if (!value) return std::unexpected(std::move(value.error()));
  return R::from_json(*value);
}

// A settings file's text as its record; failures name the file.
template <class R>
std::expected<R, io::Error> settings_record(const fs::path& p, const std::expected<std::string, io::Error>& text) {
  // Two kinds of failure meet here: the text could not be had, or it could not be parsed. Each is
  // given the path `p`, so callers hand over the plain read result without naming the file
  // themselves.
  if (!text) return std::unexpected(log::cause::in_file(p, text.error()));
  auto r = R::parse(*text);
  if (!r) return std::unexpected(json_failure(p, std::move(r.error())));
  return std::move(*r);
}

}  // namespace

std::expected<Config, json::Error> Config::parse(std::string_view text) {
  return read_settings<Config>(text, library_config_shape());
}

std::expected<AppConfig, json::Error> AppConfig::parse(std::string_view text) {
  return read_settings<AppConfig>(text, app_config_shape());
}

// ---- Intelligence ----

Json Intelligence::to_json() const {
  // The keys come out in the order of these calls. An absent optional is left out instead of being
  // written as null, and from_json reads that back as absent.
  return Writer()
      .always("mode", mode)
      .when_present("endpoint", endpoint)
      .when_present("key_ref", key_ref)
      .when_present("model", model)
      .when_present("agent", agent)
      .when_present("effort", effort)
      .done();
}

Parsed<Intelligence> Intelligence::from_json(const Json& v) {
  auto o = Object::of(v, "Intelligence");
  if (!o) return std::unexpected(o.error());
  Intelligence i;
  json::Error err;
  // The && chain stops at the first field that fails, so `err` holds that field's error and later
  // fields are not looked at. The half-filled record is then dropped, not returned.
  bool ok = take(o->required<IntelligenceMode>("mode"), i.mode, err) &&
            take(o->optional<std::string>("endpoint"), i.endpoint, err) &&
            take(o->optional<std::string>("key_ref"), i.key_ref, err) &&
            take(o->optional<std::string>("model"), i.model, err) &&
            take(o->optional<std::string>("agent"), i.agent, err) &&
            take(o->optional<std::string>("effort"), i.effort, err);
  if (!ok) return std::unexpected(std::move(err));
  return i;
}

// ---- Threads ----

std::uint32_t Threads::asr_in_force() const { return asr ? std::max<std::uint32_t>(*asr, 1) : default_asr; }
// A stored 0 runs as 1 and a stored 6 as 6; with nothing stored the default, 1, applies.
std::uint32_t Threads::embed_in_force() const { return embed ? std::max<std::uint32_t>(*embed, 1) : default_embed; }
// The same rule with a default of 4: absent gives 4, while a stored 0 gives 1 and not the default.
std::uint32_t Threads::diarize_in_force() const {
  return diarize ? std::max<std::uint32_t>(*diarize, 1) : default_diarize;
}

// With none of the three counts set, this gives an object without members, which from_json reads
// back as an equal record.
Json Threads::to_json() const {
  return Writer().when_present("asr", asr).when_present("embed", embed).when_present("diarize", diarize).done();
}

Parsed<Threads> Threads::from_json(const Json& v) {
  auto o = Object::of(v, "Threads");
  if (!o) return std::unexpected(o.error());
  Threads t;
  json::Error err;
  bool ok = take(o->optional<std::uint32_t>("asr"), t.asr, err) &&
            take(o->optional<std::uint32_t>("embed"), t.embed, err) &&
            take(o->optional<std::uint32_t>("diarize"), t.diarize, err);
  if (!ok) return std::unexpected(std::move(err));
  return t;
}

// ---- Config ----

Json Config::to_json() const {
  // A false flag and an empty tag list are left out. from_json reads both with or_empty, so
  // leaving them out loses nothing: a missing flag is false and missing tags are an empty list.
  return Writer()
      .always("library_version", library_version)
      .always("default_lang", default_lang)
      .always("intelligence", intelligence)
      .when_present("recognizer", recognizer)
      .when_present("consent", consent)
      .when_present("summary_interval_min", summary_interval_min)
      .when_true("minutes_both_langs", minutes_both_langs)
      .when_not_empty("default_tags", default_tags)
      .when_present("audio_retention", audio_retention)
      .when_present("threads", threads)
      .done();
}

Parsed<Config> Config::from_json(const Json& v) {
  auto o = Object::of(v, "Config");
  if (!o) return std::unexpected(o.error());
  Config c;
  json::Error err;
  // or_empty stands for the fields the shape calls defaulted, which have no absent state in the
  // record; the optional fields keep "not given" apart from any value.
  bool ok = take(o->required<std::uint32_t>("library_version"), c.library_version, err) &&
            take(o->required<std::string>("default_lang"), c.default_lang, err) &&
            take(o->required<Intelligence>("intelligence"), c.intelligence, err) &&
            take(o->optional<std::string>("recognizer"), c.recognizer, err) &&
            take(o->optional<Json>("consent"), c.consent, err) &&
            take(o->optional<std::uint32_t>("summary_interval_min"), c.summary_interval_min, err) &&
            take(o->or_empty<bool>("minutes_both_langs"), c.minutes_both_langs, err) &&
            take(o->or_empty<std::vector<std::string>>("default_tags"), c.default_tags, err) &&
            take(o->optional<Retention>("audio_retention"), c.audio_retention, err) &&
            take(o->optional<Threads>("threads"), c.threads, err);
  if (!ok) return std::unexpected(std::move(err));
  return c;
}

fs::path Config::path(const fs::path& library) { return layout::library_data(library) / "config.json"; }

namespace {

// The library config's text: a cloud placeholder is waited for, then it reads
// as every settings file does.
std::expected<std::string, io::Error> library_config_text(const fs::path& p) {
  // The wait has to come before the read, and is bounded by reader_limit(). If it fails, its error
  // is returned and the file is not opened here. The path is not added at this point; both callers
  // do that.
  if (auto asked = audio::placeholder::ask_first(p, audio::placeholder::reader_limit()); !asked)
    return std::unexpected(asked.error());
  return read_text_local(p);
}

}  // namespace

std::expected<Config, io::Error> Config::read(const fs::path& library) {
  const fs::path p = path(library);
  // The text is fetched first and passed on as a result, so a failed wait, a failed read and a
  // refused text all leave through settings_record.
  return settings_record<Config>(p, library_config_text(p));
}

std::expected<void, io::Error> Config::write(const fs::path& library) const {
  const fs::path p = path(library);
  const fs::path data = p.parent_path();
  // The gate is asked before the folder is made, so a refusal returns with neither the folder nor
  // the file touched by this function.
  if (auto gate = gate::check(data); !gate) return gate;
  if (auto made = gate::create_dir_all(data); !made) return made;
  return write_whole(p, to_json());
}

// The interval and the three thread counts are stored outright although they equal today's
// defaults. A library set up this way therefore keeps 5 minutes and 2, 1 and 4 threads even if the
// defaults change later.
Config Config::for_new_library(std::string_view lang) {
  Config c;
  c.library_version = gate::this_version;
  c.default_lang = std::string(lang);
  c.intelligence.mode = IntelligenceMode::skill;
  c.summary_interval_min = 5;
  c.threads = Threads{Threads::default_asr, Threads::default_embed, Threads::default_diarize};
  return c;
}

std::optional<std::string> Config::chosen_recognizer() const {
  // An empty stored name counts as no choice, so callers need only test whether there is a value.
  if (recognizer && !recognizer->empty()) return recognizer;
  return std::nullopt;
}

bool Config::core_writes() const {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a mode is added. The return after the switch covers a value outside the enumerators.
  switch (intelligence.mode) {
    case IntelligenceMode::byok:
    case IntelligenceMode::harness:
    case IntelligenceMode::local: return true;
    case IntelligenceMode::skill: return false;
    // The hosted service is not open in this build: only an address of its own makes it ours to call.
    case IntelligenceMode::hosted: return intelligence.endpoint && !text::is_blank(*intelligence.endpoint);
  }
  return false;
}

double Config::summary_every_s() const {
  if (!summary_interval_min) return 300.0;
  // The minimum is applied in whole minutes and the product is taken as a double, so a large
  // stored number cannot wrap. A stored 1 becomes 2 and gives 120.0; a stored 10 gives 600.0.
  return static_cast<double>(std::max<std::uint32_t>(*summary_interval_min, 2)) * 60.0;
}

// Takes 64 bits so that a number too large for the stored type can be passed in and limited here.
std::uint32_t Config::summary_interval_in_force(bool stored, std::uint64_t minutes) {
  if (!stored) return 5;
  // The clamp must come before the cast: 4294967296 becomes 4294967295, where casting first would
  // wrap it to 0. At the low end, 0 and 1 both become 2.
  return static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(minutes, 2, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t Config::summary_interval_in_force() const {
  // The 0 from value_or is not used as an interval: with nothing stored, the other overload
  // returns 5 before it looks at the minutes.
  return summary_interval_in_force(summary_interval_min.has_value(), summary_interval_min.value_or(0));
}

// An empty Threads stands in for a missing group, so the defaults live only in the *_in_force
// accessors.
std::uint32_t Config::asr_threads() const { return threads.value_or(Threads{}).asr_in_force(); }
std::uint32_t Config::embed_threads() const { return threads.value_or(Threads{}).embed_in_force(); }
std::uint32_t Config::diarize_threads() const { return threads.value_or(Threads{}).diarize_in_force(); }

// Reads through read_text_local directly and so skips library_config_text, the one step in which
// it differs from Config::read.
std::expected<Config, io::Error> read_library_config(const fs::path& library) {
  const fs::path p = Config::path(library);
  return settings_record<Config>(p, read_text_local(p));
}

// ---- locked edits ----

namespace {

using Change = std::function<std::expected<void, io::Error>(Json&)>;

// Under config.json.lock: read the file's object, change it, write it back.
std::expected<void, io::Error> locked_edit(const fs::path& library, const Change& change) {
  const fs::path p = Config::path(library);
  // concat changes the path it is called on, hence the copy: `p` must go on naming config.json
  // itself. The guard lives until the function returns, so the lock covers the read, the change
  // and the write.
  auto guard = atomic::FileLock::take(fs::path(p).concat(".lock"));
  if (!guard) {
    // Without the data folder there is no config to edit either.
    if (guard.error().is(io::Kind::not_found) && !fs::exists(p))
      return std::unexpected(log::cause::in_file(p, guard.error()));
    return std::unexpected(guard.error());
  }
  // The text is read only once the lock is held. Read earlier, it could miss another process's
  // edit, and the write below would then undo that edit.
  auto text = library_config_text(p);
  if (!text) return std::unexpected(log::cause::in_file(p, text.error()));
  // parse_text is given no shape, so this checks the JSON and the outer object but not the types
  // of known keys. A value that Config::parse would refuse does not by itself stop an edit.
  auto value = parse_text(*text);
  if (!value) return std::unexpected(json_failure(p, std::move(value.error())));
  if (!value->is_object()) return std::unexpected(not_an_object());
  // A change that fails returns before the write, leaving the file as it was.
  if (auto changed = change(*value); !changed) return changed;
  return atomic::write_atomic_str(p, pretty(*value));
}

// The key itself must never land in the file: a `key_ref` that is not a
// reference could only be a key pasted in the wrong place. Its text is not
// repeated in the error.
std::expected<void, io::Error> refuse_bare_key(const Json& intelligence) {
  // A missing or null `key_ref` passes, since there is no key to refuse. "env:NAME" passes as
  // well; a number, or a string without a known scheme, is refused.
  if (!intelligence.is_object()) return {};
  auto it = intelligence.find("key_ref");
  if (it == intelligence.end() || it->is_null()) return {};
  if (it->is_string() && KeyRef::parse(it->get_ref<const std::string&>())) return {};
  return std::unexpected(io::Error::make(io::Kind::invalid_input, "intelligence.key_ref is not a key reference"));
}

}  // namespace

std::expected<void, io::Error> edit_library_config(const fs::path& library, std::string_view key,
                                                   const std::optional<Json>& value) {
  // A removal carries no value, so there is nothing to check. The check runs before locked_edit,
  // so a refused value neither takes the lock nor reads the file.
  if (value && key == "intelligence") {
    if (auto ok = refuse_bare_key(*value); !ok) return ok;
  }
  // The lambda holds references to this call's arguments. That works because locked_edit runs it
  // before returning and does not keep it.
  return locked_edit(library, [&](Json& object) -> std::expected<void, io::Error> {
    if (value)
      object[std::string(key)] = *value;  // in place when present, else last
    else
      object.erase(std::string(key));  // the keys after it close up
    return {};
  });
}

std::expected<void, io::Error> write_intelligence(const fs::path& library, const Json& intelligence,
                                                  const std::optional<Json>& consent) {
  if (auto ok = refuse_bare_key(intelligence); !ok) return ok;
  return locked_edit(library, [&](Json& object) -> std::expected<void, io::Error> {
    // Replaces the whole value, so a field that the new object lacks, such as an old `endpoint`,
    // is gone afterwards and not merged in.
    object["intelligence"] = intelligence;
    if (consent) {
      std::string mode;
      if (intelligence.is_object()) {
        auto m = intelligence.find("mode");
        if (m != intelligence.end() && m->is_string()) mode = m->get<std::string>();
      }
      // Indexing a missing `consent` creates it as null. The next line turns that, or any other
      // value that is not an object, into an empty object that can take a mode as its key.
      Json& consents = object["consent"];
      if (!consents.is_object()) consents = Json::object();
      // Only the entry for this mode is set: with mode "byok", a consent already filed under
      // "hosted" stays.
      consents[mode] = *consent;
    }
    return {};
  });
}

// ---- AppConfig ----

Json AppConfig::to_json() const {
  return Writer().when_present("library", library).when_present("terms_accepted", terms_accepted).done();
}

Parsed<AppConfig> AppConfig::from_json(const Json& v) {
  auto o = Object::of(v, "AppConfig");
  if (!o) return std::unexpected(o.error());
  AppConfig a;
  json::Error err;
  // Both fields are optional, so a failure here means a value of the wrong type and not a missing
  // key.
  bool ok = take(o->optional<std::string>("library"), a.library, err) &&
            take(o->optional<std::string>("terms_accepted"), a.terms_accepted, err);
  if (!ok) return std::unexpected(std::move(err));
  return a;
}

fs::path AppConfig::path() { return platform::app_data_dir() / "config.json"; }

std::expected<AppConfig, io::Error> AppConfig::read() {
  const fs::path p = path();
  return settings_record<AppConfig>(p, read_text_local(p));
}

std::expected<void, io::Error> AppConfig::set(std::string_view key, const Json& value) {
  const fs::path p = path();
  Json object = Json::object();
  auto text = read_text_local(p);
  // A missing file counts as an empty object, so the first set creates the file. Any other read
  // failure is returned, because going on would replace an existing file with one holding just
  // this key.
  if (text) {
    auto parsed = parse_text(*text);
    // Text that does not parse stops the call before the write, so a damaged file is kept as it
    // is.
    if (!parsed) return std::unexpected(json_failure(p, std::move(parsed.error())));
    if (!parsed->is_object()) return std::unexpected(not_an_object());
    object = std::move(*parsed);
  } else if (!text.error().is(io::Kind::not_found)) {
    return std::unexpected(log::cause::in_file(p, text.error()));
  }
  object[std::string(key)] = value;
  return atomic::write_atomic_str(p, pretty(object));
}

}  // namespace core::contract::session
