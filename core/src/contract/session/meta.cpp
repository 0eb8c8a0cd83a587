#include "contract/session/meta.hpp"

#include "contract/session/quick.hpp"
#include "contract/session/session.hpp"

namespace core::contract::session {

Json ScheduledBy::to_json() const { return Writer().always("id", id).always("until", until).done(); }

Parsed<ScheduledBy> ScheduledBy::from_json(const Json& v) {
  auto o = Object::of(v, "ScheduledBy");
  if (!o) return std::unexpected(o.error());
  ScheduledBy s;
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
  for (auto [key, field] : {std::pair{"name", &d.name}, {"platform", &d.platform}, {"impl_version", &d.impl_version}}) {
    auto text = o->required<std::string>(key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  return d;
}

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

std::expected<Meta, io::Error> Session::read_meta() const {
  // Straight from simdjson when the file reads as it stands; strictly otherwise.
  if (auto text = text_again(meta_path(), false))
    if (auto quick = quick::record<Meta>(*text)) return std::move(*quick);
  return read_record<Meta>(meta_path());
}

std::expected<void, io::Error> Session::write_meta(const Meta& meta) const {
  return write_whole(meta_path(), meta.to_json());
}

}  // namespace core::contract::session
