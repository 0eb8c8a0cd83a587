/*
 * Reads and writes a meeting's meta record, with two readers for the same JSON. The from_json
 * functions explain a failure through an error, while the quick::read overloads work on simdjson
 * elements and answer only true or false. Both readers list the same keys with the same required,
 * optional or may-be-empty rule, so a changed field has to be changed in both and in to_json, or
 * the two would disagree about which meetings read.
 */
#include "contract/session/meta.hpp"

#include "contract/session/quick.hpp"

namespace core::contract::session {

Json ScheduledBy::to_json() const { return Writer().always("id", id).always("until", until).done(); }

Parsed<ScheduledBy> ScheduledBy::from_json(const Json& v) {
  auto o = Object::of(v, "ScheduledBy");
  if (!o) return std::unexpected(o.error());
  ScheduledBy s;
  // Fields are checked one after the other with an early return, so when both are bad the error is
  // the one for id.
  auto id = o->required<std::uint32_t>("id");
  if (!id) return std::unexpected(id.error());
  s.id = *id;
  auto until = o->required<std::string>("until");
  if (!until) return std::unexpected(until.error());
  s.until = std::move(*until);
  return s;
}

Json Device::to_json() const {
  return Writer().always("name", name).always("platform", platform).always("impl_version", impl_version).done();
}

Parsed<Device> Device::from_json(const Json& v) {
  auto o = Object::of(v, "Device");
  if (!o) return std::unexpected(o.error());
  Device d;
  // The first pair is spelled out because it fixes the element type; the braced pairs after it are
  // converted to that type. Each pointer leads to a member of d, so the loop fills d in place, and
  // the first key that is missing or not text ends it with that key's error.
  for (auto [key, field] : {std::pair{"name", &d.name}, {"platform", &d.platform}, {"impl_version", &d.impl_version}}) {
    auto text = o->required<std::string>(key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  return d;
}

// Optional fields that are absent leave no key behind. The tags key is written even when the list
// is empty, although from_json also accepts a record without it.
Json Meta::to_json() const {
  return Writer()
      .always("id", id)
      .always("title", title)
      .when_present("created_at", created_at)
      .always("started_at", started_at)
      .when_present("ended_at", ended_at)
      .when_present("recorded_at_source", recorded_at_source)
      .when_present("stop_reason", stop_reason)
      .when_present("schedule", schedule)
      .always("sources", sources)
      .when_present("participants", participants)
      .when_present("expected_speakers", expected_speakers)
      .always("device", device)
      .always("tags", tags)
      .always("status", status)
      .done();
}

Parsed<Meta> Meta::from_json(const Json& v) {
  auto o = Object::of(v, "Meta");
  if (!o) return std::unexpected(o.error());
  Meta m;
  json::Error err;
  // Evaluation stops at the first field that fails and err keeps its error. Values go into the
  // local m, so a caller never sees a half-filled Meta from here.
  bool ok = take(o->required<std::string>("id"), m.id, err) &&
            take(o->required<std::string>("title"), m.title, err) &&
            take(o->optional<std::string>("created_at"), m.created_at, err) &&
            take(o->required<std::string>("started_at"), m.started_at, err) &&
            take(o->optional<std::string>("ended_at"), m.ended_at, err) &&
            take(o->optional<RecordedAt>("recorded_at_source"), m.recorded_at_source, err) &&
            take(o->optional<StopReason>("stop_reason"), m.stop_reason, err) &&
            take(o->optional<ScheduledBy>("schedule"), m.schedule, err) &&
            take(o->required<std::vector<Source>>("sources"), m.sources, err) &&
            take(o->optional<std::vector<std::string>>("participants"), m.participants, err) &&
            take(o->optional<std::uint32_t>("expected_speakers"), m.expected_speakers, err) &&
            take(o->required<Device>("device"), m.device, err) &&
            take(o->or_empty<std::vector<std::string>>("tags"), m.tags, err) &&
            take(o->required<std::string>("status"), m.status, err);
  if (!ok) return std::unexpected(std::move(err));
  return m;
}

// ---- straight from simdjson (quick.hpp) ----

namespace quick {

// Fields are read straight into s, so after a false result s may already hold some of them and
// should be dropped. The same goes for the other two overloads.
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

}  // namespace quick

// The size is tested first because front() on an empty list is undefined. No sources gives false,
// and so does a file together with any second source; just the one entry Source::file gives true.
bool only_a_file(const Meta& meta) { return meta.sources.size() == 1 && meta.sources.front() == Source::file; }

}  // namespace core::contract::session
