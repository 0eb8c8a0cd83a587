#include "contract/session/voice_change.hpp"

#include "contract/caps.hpp"
#include "contract/gate.hpp"
#include "contract/layout.hpp"

namespace core::contract::session {

Json PendingRename::to_json() const {
  return Writer()
      .always("old", old)
      .always("target", target)
      .when_true("merge", merge)
      .when_true("one_folder", one_folder)
      .always("person", person)
      .when_present("previous", previous)
      .always("copies", copies)
      .always("meetings", meetings)
      .done();
}

Parsed<PendingRename> PendingRename::from_json(const Json& v) {
  auto o = Object::of(v, "PendingRename");
  if (!o) return std::unexpected(o.error());
  PendingRename r;
  json::Error err;
  bool ok = take(o->required<std::string>("old"), r.old, err) &&
            take(o->required<std::string>("target"), r.target, err) &&
            take(o->or_empty<bool>("merge"), r.merge, err) &&
            take(o->or_empty<bool>("one_folder"), r.one_folder, err) &&
            take(o->required<Person>("person"), r.person, err) &&
            take(o->optional<Person>("previous"), r.previous, err) &&
            take(o->or_empty<std::vector<std::string>>("copies"), r.copies, err) &&
            take(o->or_empty<std::vector<std::string>>("meetings"), r.meetings, err);
  if (!ok) return std::unexpected(std::move(err));
  return r;
}

Json PendingLabel::to_json() const {
  return Writer()
      .always("meeting", meeting)
      .always("label", label)
      .always("name", name)
      .when_present("previous", previous)
      .when_present("line", line)
      .always("at", at)
      .when_true("enrol", enrol)
      .done();
}

Parsed<PendingLabel> PendingLabel::from_json(const Json& v) {
  auto o = Object::of(v, "PendingLabel");
  if (!o) return std::unexpected(o.error());
  PendingLabel l;
  json::Error err;
  bool ok = take(o->required<std::string>("meeting"), l.meeting, err) &&
            take(o->required<std::string>("label"), l.label, err) &&
            take(o->required<std::string>("name"), l.name, err) &&
            take(o->optional<std::string>("previous"), l.previous, err) &&
            take(o->optional<std::string>("line"), l.line, err) &&
            take(o->required<std::string>("at"), l.at, err) && take(o->or_empty<bool>("enrol"), l.enrol, err);
  if (!ok) return std::unexpected(std::move(err));
  return l;
}

Json PendingChange::to_json() const {
  if (const auto* r = std::get_if<PendingRename>(&change)) return Writer().always("rename", *r).done();
  return Writer().always("label", std::get<PendingLabel>(change)).done();
}

Parsed<PendingChange> PendingChange::from_json(const Json& v) {
  auto o = Object::of(v, "PendingChange");
  if (!o) return std::unexpected(o.error());
  json::Error err;
  std::optional<PendingRename> rename;
  std::optional<PendingLabel> label;
  if (!take(o->optional<PendingRename>("rename"), rename, err) || !take(o->optional<PendingLabel>("label"), label, err))
    return std::unexpected(std::move(err));
  if (rename && !label) return PendingChange{std::move(*rename)};
  if (label && !rename) return PendingChange{std::move(*label)};
  return std::unexpected(failed_at(v, missing_field("rename")));
}

std::filesystem::path PendingChange::path(const std::filesystem::path& library) {
  return layout::library_data(library) / "voiceprints.pending.json";
}

std::expected<std::optional<PendingChange>, io::Error> PendingChange::read(const std::filesystem::path& library) {
  auto got = read_record<PendingChange>(path(library), caps::voice_change);
  if (!got) {
    if (got.error().is(io::Kind::not_found)) return std::optional<PendingChange>{};
    return std::unexpected(got.error());
  }
  return std::optional<PendingChange>{std::move(*got)};
}

std::expected<void, io::Error> PendingChange::write(const std::filesystem::path& library, const PendingChange& c) {
  return write_whole(path(library), c.to_json());
}

std::expected<void, io::Error> PendingChange::clear(const std::filesystem::path& library) {
  auto gone = gate::remove_file(path(library));
  if (!gone && gone.error().is(io::Kind::not_found)) return {};
  return gone;
}

}  // namespace core::contract::session
